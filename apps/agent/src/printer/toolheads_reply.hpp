#pragma once
// The reading of the printer-side control service's (Quillfen's) report of the tool heads, and the
// printer passport built from it and from Moonraker's limits. Pure: the reads themselves are in
// toolheads.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "printer/passport.hpp"
#include "requests/printer_params.hpp"

namespace printer {

struct PrinterToolheads {
  requests::PrinterToolheads record;
  // Every tool carries the key `hotend_name` (an empty list counts).
  bool hotend_names_reported = false;
};

// The reply of GET /quillfen/toolheads, or the reading error (base::Error with its text).
PrinterToolheads toolheads_from_value(const nlohmann::json& value);

// Builds the passport from the limits' status object and the heads.
PrinterPassport passport_from(std::string printer_id, std::string read_at,
                              const nlohmann::json& status,
                              const std::optional<PrinterToolheads>& toolheads,
                              HotendFields fields);

// The passport after a hotend write, without asking the printer again.
PrinterPassport passport_with_toolheads(const PrinterPassport& passport,
                                        const PrinterToolheads& toolheads);

// "t" followed by a decimal number (a leading '+' allowed).
std::optional<std::uint32_t> tool_number(std::string_view key);

}  // namespace printer
