/*
 * Pins down the exact text that base_url, ws_url and subscribe_request produce, without a network
 * or a printer. Both URL helpers run over the same table of addresses, and the subscription is
 * compared as compact JSON, so a changed key, object or null shows up as a text difference.
 */
#include <gtest/gtest.h>

#include "printer/moonraker.hpp"
#include "record/json.hpp"

namespace printer::moonraker {
namespace {

TEST(MoonrakerUrls, AddressesBecomeBaseAndSocketUrls) {
  struct Case {
    const char* address;
    const char* base;
    const char* ws;
  };
  const Case cases[] = {
      {"192.0.2.5", "http://192.0.2.5:7125", "ws://192.0.2.5:7125/websocket"},
      {"printer.local:8080", "http://printer.local:8080", "ws://printer.local:8080/websocket"},
      {"127.0.0.1:7125/", "http://127.0.0.1:7125/", "ws://127.0.0.1:7125//websocket"},
      {"http://printer.local", "http://printer.local", "ws://printer.local/websocket"},
      {"http://printer.local:81/ws", "http://printer.local:81/ws", "ws://printer.local:81/ws"},
      // An https printer keeps TLS on both channels, so its key never travels in clear.
      {"https://printer.example", "https://printer.example", "wss://printer.example/websocket"},
      {"HTTPS://printer.example:8443", "https://printer.example:8443",
       "wss://printer.example:8443/websocket"},
      {"fe80::1", "http://fe80::1", "ws://fe80::1/websocket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_url(c.address), c.base) << c.address;
    EXPECT_EQ(ws_url(c.address), c.ws) << c.address;
  }
}

TEST(MoonrakerUrls, SubscribeAsksForTwelveObjectsAndTheKey) {
  auto request = subscribe_request(7, std::string("k1"));
  EXPECT_EQ(
      record::to_compact(request),
      R"({"id":7,"jsonrpc":"2.0","method":"printer.objects.subscribe","params":{"api_key":"k1",)"
      R"("objects":{"box_extras":null,"display_status":null,"extruder":null,"fan":null,)"
      R"("heater_bed":null,"heater_generic chamber":null,"multi_color_controller":null,)"
      R"("print_stats":null,"save_variables":null,"toolhead":null,"virtual_sdcard":null,)"
      R"("webhooks":null}}})");
  // With no key given, reading api_key yields null, not an empty string.
  EXPECT_EQ(subscribe_request(1, std::nullopt)["params"]["api_key"], nullptr);
}

}  // namespace
}  // namespace printer::moonraker
