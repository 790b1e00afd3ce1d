#include "profile/active_set/records.hpp"

namespace profile::dto {

using record::field;

#define SHAPE(Type, ...)                                                      \
  const record::Shape& Type::record_shape() {                                 \
    using R = Type;                                                           \
    static const auto shape = record::Shape::record<R>(#Type, {__VA_ARGS__}); \
    return shape;                                                             \
  }

SHAPE(ActiveSlotDto, field("slot_idx", &R::slot_idx),
      field("extruder_preset_id", &R::extruder_preset_id),
      field("filament_preset_id", &R::filament_preset_id))
SHAPE(ActiveSpoolDto, field("spool_idx", &R::spool_idx),
      field("filament_preset_id", &R::filament_preset_id), field("head_idx", &R::head_idx),
      field("machine_slot", &R::machine_slot), field("binding_origin", &R::binding_origin))
SHAPE(ActiveSetDto, field("machine_preset_id", &R::machine_preset_id),
      field("process_preset_id", &R::process_preset_id), field("slots", &R::slots),
      field("extruder_count", &R::extruder_count), field("spools", &R::spools),
      field("spool_count", &R::spool_count), field("print_head", &R::print_head),
      field("activated_at", &R::activated_at))
#undef SHAPE

}  // namespace profile::dto
