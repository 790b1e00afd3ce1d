#include "dispatch/printer_records.hpp"

#include <gtest/gtest.h>

#include "dispatch/arms_testing.hpp"

namespace dispatch {
namespace {

TEST(PrinterAddress, VpnPrintersAndTheirBaseAddress) {
  struct Case {
    const char* kind;
    const char* address;
    bool vpn;
    const char* base;
  } cases[] = {
      {"vantrel", "printer.local", true, "printer.local:7200"},
      {"Vantrel", "printer.local", false, "printer.local"},
      {"klipper", "100.64.1.2:7125", true, "100.64.1.2:7200"},
      {"klipper", "http://100.64.1.2:7125", true, "http://100.64.1.2:7200"},
      {"klipper", "http://100.64.1.2/x", true, "http://100.64.1.2/x"},
      {"klipper", "100.100.5.5", true, "100.100.5.5:7200"},
      {"klipper", "100.127.255.255", true, "100.127.255.255:7200"},
      {"klipper", "100.128.0.1", false, "100.128.0.1"},
      {"klipper", "100.63.0.1", false, "100.63.0.1"},
      {"klipper", "127.168.1.20", false, "127.168.1.20"},
      {"klipper", "100.64.0.9:8080", true, "100.64.0.9:8080"},
      {"klipper", "100.064.0.9", false, "100.064.0.9"},
      {"klipper", "100.64.0.256", false, "100.64.0.256"},
      {"klipper", "100.64.0", false, "100.64.0"},
      {"klipper", "[::1]:7125", false, "[::1]:7125"},
      {"klipper", "", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_vpn_printer(c.kind, c.address), c.vpn) << c.kind << " " << c.address;
    EXPECT_EQ(printer_base_url(c.kind, c.address), c.base) << c.kind << " " << c.address;
  }
}

class PrinterLookup : public testing::ArmsTest {};

TEST_F(PrinterLookup, FindsByExactIdOnly) {
  auto p = ok("agent.printer.add", {{"name", "Bench printer"}, {"address", "127.10.0.1"}});
  const std::string id = p["id"];
  EXPECT_EQ(printer_name(*state_, id).value(), "Bench printer");
  std::string lower = id;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto missing = printer_name(*state_, lower);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "not found: " + lower);
  EXPECT_EQ(missing.error().code(), -33001);
  EXPECT_EQ(default_printer_kind(), "klipper");
}

}  // namespace
}  // namespace dispatch
