#include "dispatch/profiles/rx517.hpp"

#include "dispatch/profile_rpc.hpp"
#include "profile/calibration/rx517.hpp"
#include "profile/store/store.hpp"

namespace dispatch::profiles::rx517 {
namespace {

using nlohmann::json;
using server::DispatchResult;
namespace store_ops = profile::rx517;

std::expected<std::string, server::RpcError> text(const json& params, const char* key) {
  const json* v = param(params, key);
  if (!v || !v->is_string()) return internal_failure(std::string("missing ") + key);
  return v->get<std::string>();
}

std::expected<double, server::RpcError> number(const json& params, const char* key) {
  const json* v = param(params, key);
  if (!v || !v->is_number()) return internal_failure(std::string("missing ") + key);
  return v->get<double>();
}

std::expected<json, server::RpcError> payload(const json& params, const char* key) {
  const json* v = param(params, key);
  if (!v) return internal_failure(std::string("missing ") + key);
  return *v;
}

std::optional<std::string> filter_text(const json& params, const char* key) {
  const json* v = param(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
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

using Handler = DispatchResult (*)(profile::store::PresetStore& store, const json& params);

constexpr auto kMethods = std::to_array<Method<Handler>>({
    {{"rx517.passport.get", kBlockingPool},
     [](profile::store::PresetStore& store, const json& params) -> DispatchResult {
       RX_TRY(machine, text(params, "machine_id"));
       return with_connection(
           store, [&](db::Connection& c) { return store_ops::get_machine_passport(c, *machine); });
     }},
    {{"rx517.passport.save", kBlockingPool},
     [](profile::store::PresetStore& store, const json& params) -> DispatchResult {
       RX_TRY(passport, payload(params, "passport"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::save_machine_passport(c, *passport);
       });
     }},
    {{"rx517.machine_calibration.get_active", kBlockingPool},
     [](profile::store::PresetStore& store, const json& params) -> DispatchResult {
       RX_TRY(machine, text(params, "machine_id"));
       RX_TRY(hardware, text(params, "hardware_id"));
       RX_TRY(nozzle, number(params, "nozzle_mm"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::active_machine_calibration(c, *machine, *hardware, *nozzle);
       });
     }},
    {{"rx517.machine_calibration.activate", kBlockingPool},
     [](profile::store::PresetStore& store, const json& params) -> DispatchResult {
       RX_TRY(id, text(params, "id"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::activate_machine_calibration(c, *id);
       });
     }},
    {{"rx517.machine_calibration.save", kBlockingPool},
     [](profile::store::PresetStore& store, const json& params) -> DispatchResult {
       RX_TRY(calibration, payload(params, "calibration"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::save_machine_calibration(c, *calibration);
       });
     }},
    {{"rx517.material_calibration.get", kBlockingPool},
     [](profile::store::PresetStore& store, const json& params) -> DispatchResult {
       RX_TRY(id, text(params, "id"));
       return with_connection(
           store, [&](db::Connection& c) { return store_ops::get_material_calibration(c, *id); });
     }},
    {{"rx517.material_calibration.get_active", kBlockingPool},
     [](profile::store::PresetStore& store, const json& params) -> DispatchResult {
       RX_TRY(machine, text(params, "machine_id"));
       RX_TRY(material, text(params, "material_id"));
       RX_TRY(hardware, text(params, "hardware_id"));
       RX_TRY(nozzle, number(params, "nozzle_mm"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::active_material_calibration(c, *machine, *material, *hardware, *nozzle);
       });
     }},
    {{"rx517.material_calibration.activate", kBlockingPool},
     [](profile::store::PresetStore& store, const json& params) -> DispatchResult {
       RX_TRY(id, text(params, "id"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::activate_material_calibration(c, *id);
       });
     }},
    {{"rx517.material_calibration.save", kBlockingPool},
     [](profile::store::PresetStore& store, const json& params) -> DispatchResult {
       RX_TRY(calibration, payload(params, "calibration"));
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::save_material_calibration(c, *calibration);
       });
     }},
    {{"rx517.material_calibration.list", kBlockingPool},
     [](profile::store::PresetStore& store, const json& params) -> DispatchResult {
       const auto machine = filter_text(params, "machine_id");
       const auto material = filter_text(params, "material_id");
       const auto hardware = filter_text(params, "hardware_id");
       std::optional<double> nozzle;
       if (const json* v = param(params, "nozzle_mm"); v && v->is_number())
         nozzle = v->get<double>();
       return with_connection(store, [&](db::Connection& c) {
         return store_ops::list_material_calibrations(c, machine, material, hardware, nozzle);
       });
     }},
});

constexpr auto kInfos = method_infos(kMethods);

}  // namespace

std::span<const MethodInfo> methods() { return kInfos; }

DispatchResult dispatch(profile::store::PresetStore& store, const std::string& method,
                        const json& params) {
  if (const auto* row = find_method(kMethods, method)) return row->handler(store, params);
  return unknown_method(method);
}

}  // namespace dispatch::profiles::rx517
