/*
 * Sets up a store, runs calls against it to completion and hands back the events they caused, so a
 * test reads as plain sequential steps. Events pile up in one receiver until a test takes them,
 * and taking them empties it.
 */
#pragma once
// Test support for the profile handlers: the arms fixture with a real preset store (shipped
// presets installed) on its own connection, and the preset events the calls sent.
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/arms_test_fixture.hpp"
#include "profile/profile_test_support.hpp"
#include "profile/schema_seeders.hpp"
#include "profile/store.hpp"

namespace dispatch::testing {

inline const record::Uuid kShippedMachine = profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a01");
inline const record::Uuid kShippedProcess = profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01");
inline const record::Uuid kShippedFilament = profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01");
inline const record::Uuid kShippedExtruder = profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e01");

class ProfileArmsTest : public ArmsTest {
 protected:
  void SetUp() override {
    ArmsTest::SetUp();
    state_->preset_db =
        db::shared(db::open(state_->paths.db_file, profile::schema_seeders()));
    // The store works on the connection just opened, so `preset_db` must be set first.
    auto store = profile::store::PresetStore::open(state_->paths.profiles, state_->paths.state,
                                                   state_->preset_db);
    // Ends the setup here on failure, before the store is dereferenced below.
    ASSERT_TRUE(store) << store.error().text();
    state_->presets = *store;
    // Subscribed only once the store is open, so tests see no events from the opening itself.
    events_ = std::make_unique<base::Receiver<core::PresetEvent>>(
        state_->events.preset.subscribe());
  }

  profile::store::PresetStore& store() { return *state_->presets; }

  server::DispatchResult call_as(server::ClientKind kind, const std::string& method,
                                 nlohmann::json params = nlohmann::json()) {
    // Each call has its own context; `run` returns when the call has no work left on it, and `get`
    // then gives the answer or rethrows what the call threw.
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io, dispatch::dispatch(state_, server::CallContext{kind}, method, std::move(params)),
        boost::asio::use_future);
    io.run();
    return future.get();
  }

  // The preset events sent since the last look, as notified.
  std::vector<nlohmann::json> take_events() {
    std::vector<nlohmann::json> out;
    for (;;) {
      auto r = events_->try_recv();
      if (r.status != base::RecvStatus::Value) break;
      out.push_back(core::to_value(*r.value));
    }
    return out;
  }
  // Takes the events too: a `take_events` right after it finds nothing. An event without a type
  // gives an empty string.
  std::vector<std::string> take_event_types() {
    std::vector<std::string> out;
    for (const auto& e : take_events()) out.push_back(e.value("type", std::string()));
    return out;
  }

  // A user preset stored as given.
  record::Uuid put(requests::Preset p) {
    // `ASSERT_` needs a void function, so a failed save is only recorded and the id is still
    // returned.
    EXPECT_TRUE(store().save_preset(p));
    return p.id;
  }

  std::unique_ptr<base::Receiver<core::PresetEvent>> events_;
};

}  // namespace dispatch::testing
