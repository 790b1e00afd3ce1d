#pragma once
// Support filaments on a one-head print: the two process settings that name a spool by its
// 1-based number must point at a spool of the printing head, else the slice would use a head that
// does not print. These functions find such settings and rewrite them to the head's chosen spool.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "profile/resolve/config.hpp"
#include "profile/resolve/records.hpp"

namespace profile::resolve {

// "support_filament_index", then "support_interface_filament".
inline constexpr std::array<std::string_view, 2> kSupportSlotKeys = {"support_filament_index",
                                                                     "support_interface_filament"};

// A setting value as a 0-based spool position: integers, whole finite floats and texts of
// an optionally signed decimal number; 0 and below give none.
std::optional<std::uint64_t> parse_slot_number(const record::SettingValue& value);

// The reroute one key needs under the plan, if any.
std::optional<PrintHeadReroute> support_slot_reroute(const ResolvedMap& process,
                                                     const PrintHeadPlan& plan,
                                                     std::string_view key);

// Every reroute of the configuration, in key order; empty without a print-head plan.
std::vector<PrintHeadReroute> check_support_filament_slots(const ResolvedConfig& config);

// Points both keys at the print head's chosen spool unless they already name a spool of it.
void reroute_support_filament_keys(std::map<std::string, record::SettingValue>& values,
                                   const PrintHeadPlan& plan);

}  // namespace profile::resolve
