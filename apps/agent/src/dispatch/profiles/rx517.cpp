#include "dispatch/profiles/rx517.hpp"

#include "dispatch/profile_rpc.hpp"
#include "profile/rx517.hpp"
#include "profile/store.hpp"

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

}  // namespace

DispatchResult dispatch(profile::store::PresetStore& store, const std::string& method,
                        const json& params) {
  if (method == "rx517.passport.get") {
    RX_TRY(machine, text(params, "machine_id"));
    return with_connection(
        store, [&](db::Connection& c) { return store_ops::get_machine_passport(c, *machine); });
  }
  if (method == "rx517.passport.save") {
    RX_TRY(passport, payload(params, "passport"));
    return with_connection(
        store, [&](db::Connection& c) { return store_ops::save_machine_passport(c, *passport); });
  }
  if (method == "rx517.machine_calibration.get_active") {
    RX_TRY(machine, text(params, "machine_id"));
    RX_TRY(hardware, text(params, "hardware_id"));
    RX_TRY(nozzle, number(params, "nozzle_mm"));
    return with_connection(store, [&](db::Connection& c) {
      return store_ops::active_machine_calibration(c, *machine, *hardware, *nozzle);
    });
  }
  if (method == "rx517.machine_calibration.activate") {
    RX_TRY(id, text(params, "id"));
    return with_connection(
        store, [&](db::Connection& c) { return store_ops::activate_machine_calibration(c, *id); });
  }
  if (method == "rx517.machine_calibration.save") {
    RX_TRY(calibration, payload(params, "calibration"));
    return with_connection(store, [&](db::Connection& c) {
      return store_ops::save_machine_calibration(c, *calibration);
    });
  }
  if (method == "rx517.material_calibration.get") {
    RX_TRY(id, text(params, "id"));
    return with_connection(
        store, [&](db::Connection& c) { return store_ops::get_material_calibration(c, *id); });
  }
  if (method == "rx517.material_calibration.get_active") {
    RX_TRY(machine, text(params, "machine_id"));
    RX_TRY(material, text(params, "material_id"));
    RX_TRY(hardware, text(params, "hardware_id"));
    RX_TRY(nozzle, number(params, "nozzle_mm"));
    return with_connection(store, [&](db::Connection& c) {
      return store_ops::active_material_calibration(c, *machine, *material, *hardware, *nozzle);
    });
  }
  if (method == "rx517.material_calibration.activate") {
    RX_TRY(id, text(params, "id"));
    return with_connection(
        store, [&](db::Connection& c) { return store_ops::activate_material_calibration(c, *id); });
  }
  if (method == "rx517.material_calibration.save") {
    RX_TRY(calibration, payload(params, "calibration"));
    return with_connection(store, [&](db::Connection& c) {
      return store_ops::save_material_calibration(c, *calibration);
    });
  }
  if (method == "rx517.material_calibration.list") {
    const auto machine = filter_text(params, "machine_id");
    const auto material = filter_text(params, "material_id");
    const auto hardware = filter_text(params, "hardware_id");
    std::optional<double> nozzle;
    if (const json* v = param(params, "nozzle_mm"); v && v->is_number()) nozzle = v->get<double>();
    return with_connection(store, [&](db::Connection& c) {
      return store_ops::list_material_calibrations(c, machine, material, hardware, nozzle);
    });
  }
  return unknown_method(method);
}

}  // namespace dispatch::profiles::rx517
