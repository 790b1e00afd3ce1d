#include "main/flags.hpp"

#include <cstdlib>
#include <string>

#include "base/utf8.hpp"

namespace startup {
namespace {

std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string normalised(std::string_view v) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

bool flag_on_only_for_yes(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string v = normalised(*value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool flag_off_only_for_no(std::optional<std::string_view> value) {
  if (!value) return true;
  std::string v = normalised(*value);
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool bundle_sync_enabled() { return flag_on_only_for_yes(env_value(kBundleSyncVariable)); }
bool idex_dual_extruder_enabled() { return flag_off_only_for_no(env_value(kIdexVariable)); }

}  // namespace startup
