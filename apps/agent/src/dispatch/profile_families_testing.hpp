#pragma once
// The arms fixture with readers of the preset and suggestion events; its state's profile store is
// opened as the agent opens it (its own connection to agent.db, the shipped presets installed).
#include <optional>
#include <string>
#include <vector>

#include "base/spawn.hpp"
#include "dispatch/arms_testing.hpp"
#include "profile/active_set/active_set.hpp"
#include "profile/store/store.hpp"

namespace dispatch::testing {

// Shipped presets.
inline constexpr const char* kMachineQidi = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a01";
inline constexpr const char* kProcessQidi = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01";
inline constexpr const char* kFilamentQidi = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01";
inline constexpr const char* kFilamentRx517 = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c02";
inline constexpr const char* kExtruderQidi = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e01";

class ProfileFamiliesTest : public ArmsTest {
 protected:
  void SetUp() override {
    ArmsTest::SetUp();
    preset_events_ = state_->events.preset.subscribe();
    suggestion_events_ = state_->events.suggestion.subscribe();
  }

  profile::store::PresetStore& store() { return *state_->presets; }

  // The shipped machine and process active, and head 0 bound by the user to the shipped extruder
  // with the shipped filament, or with none.
  void bind(bool with_filament) {
    const auto uuid = [](const char* text) { return *record::Uuid::parse(text); };
    ASSERT_TRUE(store().activate_preset(record::PresetKind::Machine, uuid(kMachineQidi)));
    ASSERT_TRUE(store().activate_preset(record::PresetKind::Process, uuid(kProcessQidi)));
    std::optional<record::Uuid> filament;
    if (with_filament) filament = uuid(kFilamentQidi);
    ASSERT_TRUE(profile::active_set::set_head_filament(store().connection()->lock().get(), 0,
                                                       uuid(kExtruderQidi), filament,
                                                       record::BindingOrigin::User));
  }

  // A call made as the given client kind.
  server::DispatchResult call_as(core::ClientKind kind, const std::string& method,
                                 nlohmann::json params = nlohmann::json()) {
    const nlohmann::json sent = params;
    boost::asio::io_context io;
    auto future = base::spawn(
        boost::asio::make_strand(io),
        dispatch::dispatch(state_, server::CallContext{kind}, method, std::move(params)),
        boost::asio::use_future);
    io.run();
    return recorded(method, sent, answered(std::move(future)));
  }

  // The "type" of every event sent since the last look.
  template <class Receiver>
  static std::vector<std::string> drained(Receiver& receiver, std::vector<nlohmann::json>* all) {
    std::vector<std::string> types;
    for (auto r = receiver.try_recv(); r.value; r = receiver.try_recv()) {
      types.push_back(r.value->value.value("type", ""));
      support::corpus::record("event", 0, r.value->value.dump());
      if (all) all->push_back(r.value->value);
    }
    return types;
  }
  std::vector<std::string> preset_events(std::vector<nlohmann::json>* all = nullptr) {
    return drained(preset_events_, all);
  }
  std::vector<std::string> suggestion_events(std::vector<nlohmann::json>* all = nullptr) {
    return drained(suggestion_events_, all);
  }

  base::Receiver<core::PresetEvent> preset_events_;
  base::Receiver<core::SuggestionEvent> suggestion_events_;
};

}  // namespace dispatch::testing
