// The controller and the Moonraker session against the fake Moonraker, on a clock running 25
// times faster than real time (one nominal second is 40 ms).
#include "printer/controller.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/read_file.hpp"
#include "base/spawn.hpp"
#include "printer/printer_testing.hpp"
#include "support/http_test_server.hpp"

namespace printer {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::ControllerTest;
using testing::kSpeedup;
using testing::LogCapture;

auto error_is(const std::string& text) {
  return [text](const json& s) { return s["error_message"] == text; };
}

TEST_F(ControllerTest, ConnectSendsTheKeyAndFollowsTheStatus) {
  fake_.subscribe_status(json::parse(
      R"({"extruder":{"temperature":205.3,"target":210,"power":0.5},)"
      R"("print_stats":{"state":"printing","filename":"cube.gcode","print_duration":12}})"));
  connect(fake_.address(), AuthApiKey{"k1"});
  auto printing = wait_status([](const json& s) { return s["state"] == "printing"; });
  ASSERT_TRUE(printing);
  EXPECT_EQ((*printing)["temperatures"]["nozzle"]["power_pct"], 50.0);
  EXPECT_TRUE(controller_->is_connected("p1"));
  EXPECT_EQ(controller_->status("p1")->state, PrinterState::Printing);

  ASSERT_EQ(fake_.upgrades().size(), 1u);
  EXPECT_EQ(fake_.upgrades()[0].at("x-api-key"), "k1");
  auto subscribe = fake_.ws_messages().at(0);
  EXPECT_EQ(subscribe["params"]["api_key"], "k1");
  EXPECT_EQ(subscribe["params"]["objects"].size(), 12u);

  fake_.push(json{{"jsonrpc", "2.0"},
                  {"method", "notify_status_update"},
                  {"params", {{{"print_stats", {{"state", "cancelled"}}}}, 1.0}}});
  ASSERT_TRUE(wait_status([](const json& s) { return s["print_cancelled"] == true; }));
  fake_.push(json{{"jsonrpc", "2.0"},
                  {"method", "notify_status_update"},
                  {"params", {{{"print_stats", {{"state", "standby"}}}}, 1.0}}});
  auto idle = wait_status([](const json& s) { return s["state"] == "idle"; });
  ASSERT_TRUE(idle);
  EXPECT_EQ((*idle)["print_cancelled"], false);

  run(controller_->remove_printer("p1"));
  EXPECT_FALSE(controller_->is_connected("p1"));
  ASSERT_TRUE(wait_status([](const json& s) { return s["state"] == "disconnected"; }));
  EXPECT_TRUE(fake_.wait_until([](const auto& f) { return f.open_sockets() == 0; }, 3s));
}

TEST_F(ControllerTest, LostConnectionReportsAndResubscribes) {
  LogCapture logs;
  connect(fake_.address());
  ASSERT_TRUE(wait_status([](const json& s) { return s["state"] == "idle"; }));
  auto lost_at = std::chrono::steady_clock::now();
  fake_.close_sockets();
  ASSERT_TRUE(wait_status(error_is("connection lost; reconnecting…")));
  ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.subscribe_count() == 2; }, 5s));
  // The first reconnect waits one (nominal) second. Only the lower bound is timed: a loaded
  // machine may run late, never early; the planned delay is read from the log.
  auto waited = (std::chrono::steady_clock::now() - lost_at) * kSpeedup;
  EXPECT_GE(waited, 1s);
  auto reconnects = logs.with_message("moonraker reconnecting");
  ASSERT_FALSE(reconnects.empty());
  EXPECT_EQ(reconnects[0]["attempt"], 1);
  EXPECT_EQ(reconnects[0]["delay"], 1);
}

TEST_F(ControllerTest, RefusedUpgradeBacksOffOneTwoFiveTenTwentyThirty) {
  LogCapture logs;
  fake_.refuse_upgrade(401);
  connect(fake_.address(), AuthApiKey{"secret-key"});
  auto failed = wait_status([](const json& s) {
    return s["error_message"].is_string() &&
           s["error_message"].get<std::string>().starts_with("ws connect failed: ");
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error_message"], "ws connect failed: HTTP error: 401 Unauthorized");
  ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.upgrades().size() >= 8; }, 30s));
  auto reconnects = logs.with_message("moonraker reconnecting");
  ASSERT_GE(reconnects.size(), 7u);
  std::vector<std::uint64_t> delays;
  for (std::size_t i = 0; i < 7; ++i) {
    delays.push_back(reconnects[i]["delay"].get<std::uint64_t>());
    EXPECT_EQ(reconnects[i]["attempt"], i + 1);
  }
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{1, 2, 5, 10, 20, 30, 30}));
  for (const auto& line : logs.all()) EXPECT_EQ(line.dump().find("secret-key"), std::string::npos);
}

TEST_F(ControllerTest, MissingPongsDropTheSocket) {
  fake_.withhold_pongs(true);
  connect(fake_.address());
  ASSERT_TRUE(wait_status([](const json& s) { return s["state"] == "idle"; }));
  auto idle_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_status(error_is("connection lost; reconnecting…")));
  auto waited = (std::chrono::steady_clock::now() - idle_at) * kSpeedup;
  EXPECT_GT(waited, 14s);  // lower bound only: a loaded machine runs late, never early
}

TEST_F(ControllerTest, SilenceOnALiveSocketResubscribes) {
  fake_.subscribe_status(std::nullopt);  // subscribes get no reply, no status ever comes
  connect(fake_.address());
  ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.subscribe_count() == 1; }));
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.subscribe_count() == 2; }, 30s));
  auto waited = (std::chrono::steady_clock::now() - first) * kSpeedup;
  EXPECT_GT(waited, 89s);              // lower bound only: a loaded machine runs late, never early
  EXPECT_EQ(fake_.open_sockets(), 1);  // same socket, no reconnect
}

TEST_F(ControllerTest, CommandsTravelOverTheSessionAndCarryErrors) {
  fake_.command_reply("printer.print.pause",
                      json{{"error", {{"code", 400}, {"message", "Not printing"}}}});
  fake_.command_reply("printer.print.cancel", json{{"error", {{"code", 400}}}});
  connect(fake_.address());
  ASSERT_TRUE(wait_status([](const json& s) { return s["state"] == "idle"; }));
  auto adapter = controller_->adapter("p1");
  run(adapter.start("my cube ü.gcode"));
  auto start = fake_.ws_messages().back();
  EXPECT_EQ(start["method"], "printer.print.start");
  EXPECT_EQ(start["params"], json({{"filename", "my cube ü.gcode"}}));

  auto failure = [&](asio::awaitable<void> op) -> std::string {
    try {
      run(std::move(op));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(failure(adapter.pause()), "Moonraker returned error: Not printing");
  EXPECT_EQ(failure(adapter.cancel()), "Moonraker returned error: unknown error");

  auto fresh = moonraker::MoonrakerAdapter::create("p2", controller_->env());
  EXPECT_EQ(failure(fresh.resume()), "adapter is not connected");
  EXPECT_THROW(controller_->adapter("nobody"), base::Error);
}

// An https printer's session runs over TLS, trusting only what SSL_CERT_FILE names.
TEST_F(ControllerTest, TlsSessionTrustsOnlyTheConfiguredAuthority) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("moonraker-tls-" + std::to_string(::getpid()));
  const auto trusted = support::make_test_pki(dir / "trusted");
  const auto stranger = support::make_test_pki(dir / "stranger");
  support::FakeMoonraker secure({.cert_pem = base::read_file(trusted.cert_file),
                                 .key_pem = base::read_file(trusted.key_file)});
  secure.command_reply("printer.print.pause", json{{"result", "ok"}});
  struct Case {
    std::string ca_file;
    bool connects;
  };
  for (const auto& [ca_file, connects] :
       {Case{trusted.ca_file, true}, Case{stranger.ca_file, false}}) {
    SCOPED_TRACE(ca_file);
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    const auto upgrades_before = secure.upgrades().size();
    connect("https://" + secure.address(), AuthApiKey{"k1"});
    if (connects) {
      ASSERT_TRUE(wait_status([](const json& s) { return s["state"] == "idle"; }));
      ASSERT_EQ(secure.upgrades().size(), upgrades_before + 1);
      EXPECT_EQ(secure.upgrades().back().at("x-api-key"), "k1");
      EXPECT_NO_THROW(run(controller_->adapter("p1").pause()));
    } else {
      auto failed = wait_status([](const json& s) {
        return s["error_message"].is_string() &&
               s["error_message"].get<std::string>().starts_with("ws connect failed: TLS error: ");
      });
      ASSERT_TRUE(failed);
      EXPECT_EQ((*failed)["error_message"],
                "ws connect failed: TLS error: certificate verify failed (SSL routines)");
      EXPECT_EQ(secure.upgrades().size(), upgrades_before);  // the key never left
    }
    run(controller_->remove_printer("p1"));
    EXPECT_TRUE(secure.wait_until([](const auto& f) { return f.open_sockets() == 0; }, 3s));
  }
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

TEST_F(ControllerTest, TimedOutCommandNeverReachesTheReturningPrinter) {
  fake_.refuse_upgrade(503);  // the printer is away
  connect(fake_.address());
  ASSERT_TRUE(wait_status([](const json& s) { return s["state"] == "error"; }));
  auto adapter = controller_->adapter("p1");
  std::string error;
  try {
    run(adapter.pause());
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "ws request timed out");

  // Asked while the printer is away, but still awaited when it comes back: carried over.
  auto pending = base::spawn(asio::make_strand(io_), adapter.resume(), asio::use_future);
  fake_.refuse_upgrade(0);
  ASSERT_NO_THROW(pending.get());
  for (const auto& m : fake_.ws_messages()) EXPECT_NE(m.value("method", ""), "printer.print.pause");
  EXPECT_EQ(fake_.ws_messages().back()["method"], "printer.print.resume");
}

TEST_F(ControllerTest, RelayKeepsForwardingAfterALag) {
  LogCapture logs;
  base::Broadcast<PrinterStatusEvent> adapter_tx(4);
  auto receiver = adapter_tx.subscribe();
  // Ten statuses before the relay runs: it starts six behind its four-slot channel.
  for (int i = 0; i < 10; ++i) {
    PrinterStatusEvent s;
    s.printer_id = "lag";
    s.timestamp = i;
    adapter_tx.send(s);
  }
  auto order = std::make_shared<controller::RelayOrder>();
  controller::relay_status(io_, std::move(receiver), status_tx_, order, order->next_generation());
  // The four kept statuses come through first; a status sent while they still fill the channel
  // would push out another one and make a second lag.
  ASSERT_TRUE(wait_status([](const json& s) { return s["timestamp"] == 9; }));
  PrinterStatusEvent later;
  later.printer_id = "lag";
  later.timestamp = 99;
  adapter_tx.send(later);
  ASSERT_TRUE(wait_status([](const json& s) { return s["timestamp"] == 99; }));
  auto lagged = logs.with_message("printer status relay lagged");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_GE(lagged[0]["missed"].get<int>(), 6);
}

// A session stopped by a disconnect still says its last word on its own strand, and the printer
// may be connected again before that word is relayed. Told after the new session has spoken, it
// would make every reader take the connected printer for gone.
TEST_F(ControllerTest, ARetiredSessionsLateStatusesNeverFollowItsSuccessors) {
  auto order = std::make_shared<controller::RelayOrder>();
  base::Broadcast<PrinterStatusEvent> retired_tx(4);
  base::Broadcast<PrinterStatusEvent> current_tx(4);
  controller::relay_status(io_, retired_tx.subscribe(), status_tx_, order,
                           order->next_generation());
  controller::relay_status(io_, current_tx.subscribe(), status_tx_, order,
                           order->next_generation());
  auto status = [](const std::string& printer_id, PrinterState state, std::int64_t timestamp) {
    PrinterStatusEvent s;
    s.printer_id = printer_id;
    s.state = state;
    s.timestamp = timestamp;
    return s;
  };
  auto at = [](std::int64_t timestamp) {
    return [timestamp](const json& s) { return s["timestamp"] == timestamp; };
  };
  // Before the new session has spoken, the old one is still the latest word.
  retired_tx.send(status("p1", PrinterState::Disconnected, 1));
  ASSERT_TRUE(wait_status(at(1)));
  current_tx.send(status("p1", PrinterState::Idle, 2));
  ASSERT_TRUE(wait_status(at(2)));
  retired_tx.send(status("p1", PrinterState::Disconnected, 3));
  // A relay forwards in order: once another printer's status behind the late one is through,
  // the late one has been dealt with.
  retired_tx.send(status("p2", PrinterState::Idle, 4));
  ASSERT_TRUE(wait_status(at(4)));
  current_tx.send(status("p1", PrinterState::Printing, 5));
  ASSERT_TRUE(wait_status(at(5)));
  std::vector<std::int64_t> relayed;
  for (const auto& s : seen_) relayed.push_back(s["timestamp"].get<std::int64_t>());
  EXPECT_EQ(relayed, (std::vector<std::int64_t>{1, 2, 4, 5}));
}

// Once the shutdown has begun no session starts: a connect that arrives then is refused, and the
// printer is neither registered nor called.
TEST_F(ControllerTest, AConnectAfterTheShutdownBeganIsRefused) {
  connect(fake_.address());
  ASSERT_TRUE(fake_.wait_until([](const auto& f) { return f.open_sockets() == 1; }, 3s));
  controller_->shutdown(3s);
  EXPECT_TRUE(controller_->shutting_down());
  EXPECT_TRUE(fake_.wait_until([](const auto& f) { return f.open_sockets() == 0; }, 3s));
  const std::size_t upgrades = fake_.upgrades().size();
  try {
    connect(fake_.address());
    ADD_FAILURE() << "a connect after the shutdown was taken";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "the agent is shutting down");
  }
  EXPECT_FALSE(controller_->is_connected("p1"));
  EXPECT_TRUE(controller_->connected_ids().empty());
  EXPECT_EQ(fake_.upgrades().size(), upgrades);
}

TEST(PassportCache, GenerationsKeepStaleReadsOut) {
  controller::PassportCache cache;
  PrinterPassport passport;
  EXPECT_EQ(cache.generation("p1"), 0u);
  auto before = cache.generation("p1");
  cache.invalidate("p1");
  cache.store_if_current("p1", before, passport);
  EXPECT_FALSE(cache.entries.contains("p1"));
  cache.store_if_current("p1", cache.generation("p1"), passport);
  EXPECT_TRUE(cache.entries.contains("p1"));
  EXPECT_EQ(cache.generation("p1"), 1u);
  EXPECT_EQ(std::string(controller::not_connected_error("p1").what()),
            "printer p1 is not connected");
}

}  // namespace
}  // namespace printer
