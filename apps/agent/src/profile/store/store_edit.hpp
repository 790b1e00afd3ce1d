#pragma once
// Who writes a key, and what the key's lock lets each writer do.
//
//   effective level   User  Assistant  Calibration  System
//   Open              yes   yes        yes          yes
//   UserLocked        yes   no         yes          yes
//   CalibrationOnly   no    no         yes          yes
//   FullyLocked       no    no         no           yes
//
// A physical-only key is written by Calibration alone, whatever the lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profile/edit_client.hpp"
#include "profile/error.hpp"
#include "profile/settings/values.hpp"
#include "record/enums.hpp"
#include "requests/preset_params.hpp"

namespace profile::store {

enum class WriteCaller : std::uint8_t { User, Assistant, Calibration, System };

bool lock_allows(record::LockLevel level, WriteCaller caller);

// An assistant reaches the store through an MCP client as a `User` caller; it is held to the
// assistant's row so that it cannot write what the person locked against it.
WriteCaller effective_caller(WriteCaller caller, const EditClient* client);

// A machine preset's own extruder_count as a head count: an Int from 1 to 2^32 - 1 or an
// integral Float of at least 1 (capped); none for anything else and for an inherited value.
std::optional<std::uint32_t> read_extruder_count(const requests::Preset& machine);

struct SetValueOptions {
  std::optional<std::string> reason;
  std::optional<settings::ExpectedValue> expected;
};

// One key of a preset and its new value, a write of PresetStore::set_values.
struct ValueWrite {
  std::string key;
  record::SettingValue value;
};

// What PresetStore::set_values stored: the event of each stored write, in order, and why the
// write after them was refused, when one was (the writes after it were not tried).
struct ValuesWritten {
  std::vector<std::string> event_ids;
  std::optional<ProfileError> refused;
};

}  // namespace profile::store
