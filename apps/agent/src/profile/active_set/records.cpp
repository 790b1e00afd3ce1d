/*
 * Ties each member of the three active set records to the text key under which the record codec
 * writes it.
 */
#include "profile/active_set/records.hpp"

#include "record/shape_definition.hpp"

namespace profile::active_set {

using record::field;

// The strings are what the interface reads: renaming a member leaves the written form alone, while
// changing a key alters it. The order of fields here does not show in the output, whose keys are
// sorted.
RECORD_SHAPE(ActiveSlotDto, field("slot_idx", &R::slot_idx),
             field("extruder_preset_id", &R::extruder_preset_id),
             field("filament_preset_id", &R::filament_preset_id))
RECORD_SHAPE(ActiveSpoolDto, field("spool_idx", &R::spool_idx),
             field("filament_preset_id", &R::filament_preset_id), field("head_idx", &R::head_idx),
             field("machine_slot", &R::machine_slot), field("binding_origin", &R::binding_origin))
RECORD_SHAPE(ActiveSetDto, field("machine_preset_id", &R::machine_preset_id),
             field("process_preset_id", &R::process_preset_id), field("slots", &R::slots),
             field("extruder_count", &R::extruder_count), field("spools", &R::spools),
             field("spool_count", &R::spool_count), field("print_head", &R::print_head),
             field("activated_at", &R::activated_at))

}  // namespace profile::active_set
