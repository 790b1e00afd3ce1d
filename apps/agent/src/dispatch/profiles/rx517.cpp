#include "dispatch/profiles/rx517.hpp"

#include "dispatch/profile_rpc.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/calibration/units.hpp"
#include "profile/store/store.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"

namespace dispatch::profiles::rx517 {
namespace {

using nlohmann::json;
using server::DispatchResult;
namespace store_ops = profile::calibration::rx517;

// A member the method needs: "missing <key>" when it is absent or not of its kind (a document,
// read as any value, only when absent).
auto missing(const char* key) {
  return [key](const requests::Lack&) { return internal_failure(std::string("missing ") + key); };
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

constexpr auto kMethods = std::to_array<Method>({
    {{"rx517.passport.get"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const auto p = read_members<requests::Rx517MachineParams>(call.params);
       auto machine = requests::required(p.machine_id, missing("machine_id"));
       if (!machine) return std::unexpected(machine.error());
       return answer(store_ops::get_machine_passport(*store.connection(), *machine));
     }},
    {{"rx517.passport.save"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const auto p = read_members<requests::Rx517PassportParams>(call.params);
       auto passport = requests::required(p.passport, missing("passport"));
       if (!passport) return std::unexpected(passport.error());
       return answer(store_ops::save_machine_passport(*store.connection(), *passport));
     }},
    {{"rx517.machine_calibration.get_active"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const auto p = read_members<requests::Rx517MachineHardwareParams>(call.params);
       auto machine = requests::required(p.machine_id, missing("machine_id"));
       if (!machine) return std::unexpected(machine.error());
       auto hardware = requests::required(p.hardware_id, missing("hardware_id"));
       if (!hardware) return std::unexpected(hardware.error());
       auto nozzle = requests::required(p.nozzle_mm, missing("nozzle_mm"));
       if (!nozzle) return std::unexpected(nozzle.error());
       return answer(store_ops::active_machine_calibration(*store.connection(), *machine, *hardware,
                                                           *nozzle));
     }},
    {{"rx517.machine_calibration.activate"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const auto p = read_members<requests::Rx517IdParams>(call.params);
       auto id = requests::required(p.id, missing("id"));
       if (!id) return std::unexpected(id.error());
       return answer(store_ops::activate_machine_calibration(*store.connection(), *id));
     }},
    {{"rx517.machine_calibration.save"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const auto p = read_members<requests::Rx517CalibrationParams>(call.params);
       auto calibration = requests::required(p.calibration, missing("calibration"));
       if (!calibration) return std::unexpected(calibration.error());
       return answer(store_ops::save_machine_calibration(*store.connection(), *calibration));
     }},
    {{"rx517.material_calibration.get"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const auto p = read_members<requests::Rx517IdParams>(call.params);
       auto id = requests::required(p.id, missing("id"));
       if (!id) return std::unexpected(id.error());
       return answer(store_ops::get_material_calibration(*store.connection(), *id));
     }},
    {{"rx517.material_calibration.get_active"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const auto p = read_members<requests::Rx517MaterialHardwareParams>(call.params);
       auto machine = requests::required(p.machine_id, missing("machine_id"));
       if (!machine) return std::unexpected(machine.error());
       auto material = requests::required(p.material_id, missing("material_id"));
       if (!material) return std::unexpected(material.error());
       auto hardware = requests::required(p.hardware_id, missing("hardware_id"));
       if (!hardware) return std::unexpected(hardware.error());
       auto nozzle = requests::required(p.nozzle_mm, missing("nozzle_mm"));
       if (!nozzle) return std::unexpected(nozzle.error());
       return answer(store_ops::active_material_calibration(*store.connection(), *machine,
                                                            *material, *hardware, *nozzle));
     }},
    {{"rx517.material_calibration.activate"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const auto p = read_members<requests::Rx517IdParams>(call.params);
       auto id = requests::required(p.id, missing("id"));
       if (!id) return std::unexpected(id.error());
       return answer(store_ops::activate_material_calibration(*store.connection(), *id));
     }},
    {{"rx517.material_calibration.save"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const auto p = read_members<requests::Rx517CalibrationParams>(call.params);
       auto calibration = requests::required(p.calibration, missing("calibration"));
       if (!calibration) return std::unexpected(calibration.error());
       return answer(store_ops::save_material_calibration(*store.connection(), *calibration));
     }},
    {{"rx517.material_calibration.list"},
     [](const Call& call) -> DispatchResult {
       profile::store::PresetStore& store = *call.state->presets;
       const auto p = read_members<requests::Rx517MaterialHardwareParams>(call.params);
       const auto machine = p.machine_id.value();
       const auto material = p.material_id.value();
       const auto hardware = p.hardware_id.value();
       const std::optional<double> nozzle = p.nozzle_mm.value();
       return answer(store_ops::list_material_calibrations(*store.connection(), machine, material,
                                                           hardware, nozzle));
     }},
});

constexpr std::array kNamespaces = std::to_array<Namespace>({{"rx517.", ""}});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable = profile_table(kMethods, kNamespaces);
  return kTable;
}

}  // namespace dispatch::profiles::rx517
