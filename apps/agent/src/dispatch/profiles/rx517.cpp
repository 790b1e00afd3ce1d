#include "dispatch/profiles/rx517.hpp"

#include "dispatch/profile_rpc.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/calibration/rx517.hpp"
#include "profile/store/store.hpp"
#include "requests/member_params.hpp"

namespace dispatch::profiles::rx517 {
namespace {

using nlohmann::json;
using server::DispatchResult;
namespace store_ops = profile::rx517;

// A member the method needs: "missing <key>" when it is absent or not of its kind (a document,
// read as any value, only when absent).
template <class T>
std::expected<T, server::RpcError> needed(const requests::Member<T>& member, const char* key) {
  if (!member.read) return internal_failure(std::string("missing ") + key);
  return *member.read;
}

template <class T>
DispatchResult answer(std::expected<T, profile::ProfileError> r) {
  if (!r) return std::unexpected(from_profile_error(r.error()));
  if constexpr (std::is_same_v<T, std::optional<json>>) {
    return r->has_value() ? **r : json();
  } else if constexpr (std::is_same_v<T, std::vector<json>>) {
    return json(std::move(*r));
  } else {
    return std::move(*r);
  }
}

// Reads the parameters first, then runs the operation with the connection locked.
template <class Op>
DispatchResult with_connection(profile::store::PresetStore& store, Op op) {
  auto guard = store.connection()->lock();
  return answer(op(guard.get()));
}

#define RX_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var).error())

constexpr auto kMethods = std::to_array<Method>({
    {{"rx517.passport.get"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const json& params = call.params;
       const auto p = read_members<requests::Rx517Params>(params);
       RX_TRY(machine, needed(p.machine_id, "machine_id"));
       return with_connection(
           store, [&](db::Connection& c) { return store_ops::get_machine_passport(c, *machine); });
     }},
    {{"rx517.passport.save"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const json& params = call.params;
       const auto p = read_members<requests::Rx517Params>(params);
       RX_TRY(passport, needed(p.passport, "passport"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::save_machine_passport(c, *passport);
       });
     }},
    {{"rx517.machine_calibration.get_active"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const json& params = call.params;
       const auto p = read_members<requests::Rx517Params>(params);
       RX_TRY(machine, needed(p.machine_id, "machine_id"));
       RX_TRY(hardware, needed(p.hardware_id, "hardware_id"));
       RX_TRY(nozzle, needed(p.nozzle_mm, "nozzle_mm"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::active_machine_calibration(c, *machine, *hardware, *nozzle);
       });
     }},
    {{"rx517.machine_calibration.activate"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const json& params = call.params;
       const auto p = read_members<requests::Rx517Params>(params);
       RX_TRY(id, needed(p.id, "id"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::activate_machine_calibration(c, *id);
       });
     }},
    {{"rx517.machine_calibration.save"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const json& params = call.params;
       const auto p = read_members<requests::Rx517Params>(params);
       RX_TRY(calibration, needed(p.calibration, "calibration"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::save_machine_calibration(c, *calibration);
       });
     }},
    {{"rx517.material_calibration.get"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const json& params = call.params;
       const auto p = read_members<requests::Rx517Params>(params);
       RX_TRY(id, needed(p.id, "id"));
       return with_connection(
           store, [&](db::Connection& c) { return store_ops::get_material_calibration(c, *id); });
     }},
    {{"rx517.material_calibration.get_active"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const json& params = call.params;
       const auto p = read_members<requests::Rx517Params>(params);
       RX_TRY(machine, needed(p.machine_id, "machine_id"));
       RX_TRY(material, needed(p.material_id, "material_id"));
       RX_TRY(hardware, needed(p.hardware_id, "hardware_id"));
       RX_TRY(nozzle, needed(p.nozzle_mm, "nozzle_mm"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::active_material_calibration(c, *machine, *material, *hardware, *nozzle);
       });
     }},
    {{"rx517.material_calibration.activate"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const json& params = call.params;
       const auto p = read_members<requests::Rx517Params>(params);
       RX_TRY(id, needed(p.id, "id"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::activate_material_calibration(c, *id);
       });
     }},
    {{"rx517.material_calibration.save"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const json& params = call.params;
       const auto p = read_members<requests::Rx517Params>(params);
       RX_TRY(calibration, needed(p.calibration, "calibration"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::save_material_calibration(c, *calibration);
       });
     }},
    {{"rx517.material_calibration.list"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const json& params = call.params;
       const auto p = read_members<requests::Rx517Params>(params);
       const auto machine = p.machine_id.value();
       const auto material = p.material_id.value();
       const auto hardware = p.hardware_id.value();
       const std::optional<double> nozzle = p.nozzle_mm.value();
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::list_material_calibrations(c, machine, material, hardware, nozzle);
       });
     }},
});

constexpr std::array kNamespaces = std::to_array<Namespace>({{"rx517.", ""}});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods,
                                      .blocking = true,
                                      .namespaces = kNamespaces,
                                      .fallback = unknown_profile_method};
  return kTable;
}

}  // namespace dispatch::profiles::rx517
