/*
 * Turns a 1-based spool setting, held as integer, float or text, into a 0-based position and from
 * that into the print head it belongs to. The check functions only report settings whose head
 * differs from the printing one, while the rewriting function changes the value map itself. Both
 * walk kSupportSlotKeys and share parse_slot_number, so they read a value the same way.
 */
#include "profile/resolve/support_reroute.hpp"

#include <cmath>
#include <limits>

#include "base/ascii.hpp"

namespace profile::resolve {
namespace {

std::optional<std::int64_t> parse_signed_text(std::string_view text) {
  text = base::trim_ascii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that the most negative value still fits.
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication, since signed overflow is undefined. With digit 8 the bound
    // is -922337203685477580, so that n may still take the 8 and land exactly on the minimum; with
    // digit 9 the bound is one higher and the same n is refused.
    if (n < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    n = n * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so an unsigned 9223372036854775808 gives none
    // instead of overflowing in the negation.
    if (n == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    n = -n;
  }
  return n;
}

std::optional<std::int64_t> slot_integer(const record::SettingValue& value) {
  if (value.is_int()) return std::get<std::int64_t>(value.v);
  if (value.is_float()) {
    const double d = std::get<double>(value.v);
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // As a double this literal rounds up to 2^63, the first value the cast could not hold. Floats
    // beyond either end are clamped, whereas texts that long give none.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (value.is_text()) return parse_signed_text(std::get<std::string>(value.v));
  return std::nullopt;
}

std::uint32_t head_of(const PrintHeadPlan& plan, std::uint64_t position) {
  // A position past the plan's list stands for the head of the same number, capped to 32 bits.
  if (position < plan.heads.size()) return plan.heads[position];
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(position, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::optional<std::uint64_t> parse_slot_number(const record::SettingValue& value) {
  auto n = slot_integer(value);
  if (!n || *n < 1) return std::nullopt;
  // The text "3" becomes position 2. The test for 1 or more comes first, so the subtraction cannot
  // go below zero.
  return static_cast<std::uint64_t>(*n - 1);
}

std::optional<PrintHeadReroute> support_slot_reroute(const ResolvedMap& process,
                                                     const PrintHeadPlan& plan,
                                                     std::string_view key) {
  auto it = process.find(std::string(key));
  if (it == process.end()) return std::nullopt;
  auto position = parse_slot_number(it->second.value);
  if (!position) return std::nullopt;
  const std::uint32_t head = head_of(plan, *position);
  if (head == plan.print_head) return std::nullopt;
  return PrintHeadReroute{std::string(key), head};
}

std::vector<PrintHeadReroute> check_support_filament_slots(const ResolvedConfig& config) {
  std::vector<PrintHeadReroute> out;
  if (!config.print_head_plan) return out;
  for (auto key : kSupportSlotKeys) {
    if (auto r = support_slot_reroute(config.process, *config.print_head_plan, key)) {
      out.push_back(std::move(*r));
    }
  }
  return out;
}

void reroute_support_filament_keys(std::map<std::string, record::SettingValue>& values,
                                   const PrintHeadPlan& plan) {
  for (auto key : kSupportSlotKeys) {
    auto it = values.find(std::string(key));
    if (it != values.end()) {
      auto position = parse_slot_number(it->second);
      // Only a position listed in the plan counts here; the same-number fallback of head_of is not
      // used. A key that is absent, unreadable or past the list is therefore written too.
      if (position && *position < plan.heads.size() && plan.heads[*position] == plan.print_head) {
        continue;
      }
    }
    // The plan's spool is 0-based and the setting 1-based, so spool 2 is stored as 3. It is
    // widened before the addition so that the largest spool number cannot wrap.
    values.insert_or_assign(std::string(key),
                            record::SettingValue(static_cast<std::int64_t>(plan.spool) + 1));
  }
}

}  // namespace profile::resolve
