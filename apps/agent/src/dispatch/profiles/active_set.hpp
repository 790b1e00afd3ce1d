#pragma once
// The `active_set.*` methods: which extruder and filament preset each head uses, which filament
// each spool holds and which head feeds it, how many spools and heads there are, the single-head
// print mode, coloured copies of a spool's filament and the spool table filled from the
// printer's filament system. The set's rules are the store's; this reads the parameters, calls
// the store in order and sends the preset events. Blocking.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "dispatch/method.hpp"
#include "record/uuid.hpp"
#include "requests/member_params.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace profile::store {
class PresetStore;
}

namespace dispatch::profiles::active_set {

// The family's table: active_set.*.
const MethodTable& table();

// An optional preset id read three ways: absent (outer none: keep), null (clear) or a UUID.
std::expected<std::optional<std::optional<record::Uuid>>, server::RpcError> read_optional_uuid(
    const requests::Member<std::string>& member, const char* key);

// A loaded, ready slot of the printer's filament system: its name, the tool that prints from it
// (the spool index) and the head it feeds.
struct MachineSpoolSlot {
  std::string slot;
  std::uint32_t tool = 0;
  std::uint32_t head = 0;
  bool operator==(const MachineSpoolSlot&) const = default;
};

// The loaded slots of the filament system the printer's objects show, by tool number (slots of
// one tool keep the system's order); the failure is the text the interface shows.
std::expected<std::vector<MachineSpoolSlot>, std::string> machine_spool_slots(
    const std::vector<std::string>& objects, const std::optional<nlohmann::json>& config_settings,
    const std::optional<nlohmann::json>& status);

}  // namespace dispatch::profiles::active_set
