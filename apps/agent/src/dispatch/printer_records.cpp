/*
 * Builds the printer entry shown by the interface, looks printers up by id and applies the address
 * rules. printer_name goes through printer_row, so both give the same NotFound, and
 * printer_base_url rewrites an address only after is_vpn_printer has accepted it.
 */
#include "dispatch/printer_records.hpp"

#include <array>
#include <charconv>

#include "core/db.hpp"
#include "dispatch/result_mapping.hpp"
#include "state/agent_state.hpp"

namespace dispatch {

std::string_view default_printer_kind() { return "klipper"; }

nlohmann::json printer_record(printers_db::PrinterRow row, bool connected, nlohmann::json status) {
  // Members in ascending key order, each placed at the end: no search of the object per member
  // (the printer list builds one of these per printer on every call).
  nlohmann::json out(nlohmann::json::value_t::object);
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  auto add = [&members](const char* key, nlohmann::json value) {
    // The hint is right only while the keys below stay in ascending order, so a new member belongs
    // at its sorted place.
    members.emplace_hint(members.end(), key, std::move(value));
  };
  add("added_at", row.added_at);
  add("address", std::move(row.address));
  add("camera_url", row.camera_url ? nlohmann::json(std::move(*row.camera_url)) : nlohmann::json());
  add("connected", connected);
  // Tells only that a key is stored; the keystore reference itself stays out of the record.
  add("has_saved_api_key", row.api_key_keystore_ref.has_value());
  add("id", std::move(row.id));
  add("kind", std::move(row.kind));
  add("name", std::move(row.name));
  add("state", std::move(status));
  return out;
}

std::expected<printers_db::PrinterRow, server::RpcError> printer_row(core::AgentState& state,
                                                                     std::string_view printer_id) {
  // The lock is a temporary and ends with this statement, before the result is looked at.
  std::optional<printers_db::PrinterRow> row =
      printers_db::find_by_id(*state.db->lock(), printer_id);
  if (!row) return std::unexpected(server::RpcError::not_found(std::string(printer_id)));
  return std::move(*row);
}

std::expected<std::string, server::RpcError> printer_name(core::AgentState& state,
                                                          std::string_view printer_id) {
  auto row = printer_row(state, printer_id);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(row->name);
}

namespace {

// Dotted-decimal IPv4 only: four octets 0-255 without leading zeros, nothing else.
std::optional<std::array<int, 4>> parse_ipv4(std::string_view text) {
  // Fifteen characters is the longest form, four octets of three digits and three dots.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::array<int, 4> octets{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::size_t digits = end - pos;
    // A single "0" is allowed and "064" is not. The limit of three digits keeps the value at 999
    // or less, so the conversion below cannot overflow.
    if (digits == 0 || digits > 3 || (digits > 1 && text[pos] == '0')) return std::nullopt;
    int value = 0;
    std::from_chars(text.data() + pos, text.data() + end, value);
    if (value > 255) return std::nullopt;
    octets[i] = value;
    pos = end;
  }
  // Anything after the fourth octet, such as a fifth one, makes the text no address.
  if (pos != text.size()) return std::nullopt;
  return octets;
}

}  // namespace

bool is_vpn_printer(std::string_view kind, std::string_view address) {
  // The kind decides alone, whatever the address looks like.
  if (kind == "vantrel") return true;
  std::string_view rest = address;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
  }
  // With the scheme gone, the first colon or slash ends the host, which drops port and path.
  if (auto cut = rest.find_first_of(":/"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  auto ip = parse_ipv4(rest);
  // A /10 fixes the first octet and the top two bits of the second, which leaves 64 to 127: 100.63
  // and 100.128 are both outside.
  return ip && (*ip)[0] == 100 && (*ip)[1] >= 64 && (*ip)[1] <= 127;
}

std::string printer_base_url(std::string_view kind, std::string_view address) {
  if (!is_vpn_printer(kind, address)) return std::string(address);
  if (address.find(':') == std::string_view::npos) return std::string(address) + ":7200";
  // The 5 is the length of ":7125". Any other typed port is kept as it is.
  if (address.ends_with(":7125")) {
    return std::string(address.substr(0, address.size() - 5)) + ":7200";
  }
  return std::string(address);
}

}  // namespace dispatch
