#pragma once
// The records of the active set as shown: its slots and spools.
// Declared once each for the record codec; all of them are written into value trees (keys
// sorted).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace profile::active_set {

using record::Uuid;

struct ActiveSlotDto {
  std::uint32_t slot_idx = 0;
  std::optional<record::Uuid> extruder_preset_id;
  std::optional<record::Uuid> filament_preset_id;
  static const record::Shape& record_shape();
};
struct ActiveSpoolDto {
  std::uint32_t spool_idx = 0;
  std::optional<record::Uuid> filament_preset_id;
  std::uint32_t head_idx = 0;
  std::optional<std::string> machine_slot;
  record::BindingOrigin binding_origin = record::BindingOrigin::VendorDefault;
  static const record::Shape& record_shape();
};
struct ActiveSetDto {
  std::optional<record::Uuid> machine_preset_id;
  std::optional<record::Uuid> process_preset_id;
  std::vector<ActiveSlotDto> slots;
  std::uint32_t extruder_count = 1;
  std::vector<ActiveSpoolDto> spools;
  std::uint32_t spool_count = 1;
  std::optional<std::uint32_t> print_head;
  std::string activated_at;
  static const record::Shape& record_shape();
};

}  // namespace profile::active_set
