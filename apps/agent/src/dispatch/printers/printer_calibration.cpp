#include "dispatch/printers/printer_calibration.hpp"

#include "base/utf8.hpp"
#include "dispatch/method.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/calibration/calibration.hpp"
#include "profile/calibration/records.hpp"
#include "profile/calibration/units.hpp"
#include "profile/store/records.hpp"
#include "profile/store/store.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"

namespace dispatch::printers::printer_calibration {
namespace {

using nlohmann::json;
using server::DispatchResult;
using server::RpcError;

// A member the method needs: "missing <key>" when it is absent, null or not a text.
auto missing(const char* key) {
  return [key](const requests::Lack&) { return internal_failure(std::string("missing ") + key); };
}

// A JSON integer as a slot; a number with a fraction counts as absent. A slot beyond 32 bits
// would be stored as another slot, so it is refused.
std::expected<std::optional<std::int32_t>, RpcError> slot_idx(
    const requests::Member<std::int32_t>& slot) {
  if (slot.read) return *slot.read;
  if (!slot.refused.is_number_integer()) return std::nullopt;
  return std::unexpected(RpcError::invalid_params("slot_idx out of range: " +
                                                  base::excerpt(record::to_compact(slot.refused))));
}

DispatchResult list(const Call& call) {
  profile::store::PresetStore& store = *call.state->presets;
  const json& params = call.params;
  const auto p = read_members<requests::CalibrationListParams>(params);
  auto printer = requests::required(p.printer_id, missing("printer_id"));
  if (!printer) return std::unexpected(printer.error());
  auto rows = profile::calibration::list_physical(*store.connection(), *printer);
  if (!rows) return std::unexpected(from_profile_error(rows.error()));
  json out = json::array();
  for (auto& r : *rows) {
    out.push_back(record::to_value(profile::calibration::PhysicalCalibrationDto{
        r.printer_id, r.key, r.slot_idx, r.value, r.measured_at, r.measured_by, r.wizard_run_id}));
  }
  return out;
}

DispatchResult set(const Call& call) {
  profile::store::PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const json& params = call.params;
  const auto p = read_members<requests::CalibrationSetParams>(params);
  auto printer = requests::required(p.printer_id, missing("printer_id"));
  if (!printer) return std::unexpected(printer.error());
  auto key = requests::required(p.key, missing("key"));
  if (!key) return std::unexpected(key.error());
  auto slot = slot_idx(p.slot_idx);
  if (!slot) return std::unexpected(slot.error());
  auto value = record::SettingValue::from_value(*p.value.read_or_null());
  if (!value) return internal_failure("invalid value: " + value.error());
  auto measured_by = requests::required(p.measured_by, missing("measured_by"));
  if (!measured_by) return std::unexpected(measured_by.error());
  auto wizard_run_id = p.wizard_run_id.value();

  const auto catalog = store.settings_schema();
  const auto* def = catalog.find_any(*key);
  if (!def) return std::unexpected(from_profile_error(profile::ProfileError::invalid_key(*key)));
  if (!profile::calibration::is_physical_calibration_key(*def)) {
    return std::unexpected(
        from_profile_error(profile::ProfileError::calibration_not_applicable(*key)));
  }
  const std::int32_t slot_value = slot->value_or(0);
  if (auto written = profile::calibration::upsert_physical(
          *store.connection(), *printer, *key, slot_value, *value, *measured_by, wizard_run_id);
      !written) {
    return std::unexpected(from_profile_error(written.error()));
  }
  send_preset_event(events, {profile::store::CalibrationChanged{*printer, *key, slot_value, "set",
                                                                wizard_run_id}});
  return json{
      {"op", "set_calibration"}, {"printer_id", *printer}, {"key", *key}, {"slot_idx", slot_value}};
}

DispatchResult clear(const Call& call) {
  profile::store::PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const json& params = call.params;
  const auto p = read_members<requests::CalibrationClearParams>(params);
  auto printer = requests::required(p.printer_id, missing("printer_id"));
  if (!printer) return std::unexpected(printer.error());
  auto key = p.key.value();
  auto slot = slot_idx(p.slot_idx);
  if (!slot) return std::unexpected(slot.error());
  const auto narrowed = key ? *slot : std::nullopt;
  if (auto r = profile::calibration::delete_physical(*store.connection(), *printer, key, narrowed);
      !r) {
    return std::unexpected(from_profile_error(r.error()));
  }
  send_preset_event(
      events, {profile::store::CalibrationChanged{*printer, key.value_or(""), narrowed.value_or(0),
                                                  "clear", std::nullopt}});
  return json{{"op", "clear_calibration"}, {"printer_id", *printer}};
}

}  // namespace

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"printer.list_calibration"}, list},
    {{"printer.set_calibration"}, set},
    {{"printer.clear_calibration"}, clear},
});

constexpr std::array kNamespaces = std::to_array<Namespace>({{"printer.", "_calibration"}});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable = profile_table(kMethods, kNamespaces);
  return kTable;
}

}  // namespace dispatch::printers::printer_calibration
