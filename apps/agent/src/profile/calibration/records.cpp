#include "profile/calibration/records.hpp"

namespace profile::dto {

using record::field;

#define SHAPE(Type, ...)                                                      \
  const record::Shape& Type::record_shape() {                                 \
    using R = Type;                                                           \
    static const auto shape = record::Shape::record<R>(#Type, {__VA_ARGS__}); \
    return shape;                                                             \
  }

SHAPE(PhysicalCalibrationDto, field("printer_id", &R::printer_id), field("key", &R::key),
      field("slot_idx", &R::slot_idx), field("value", &R::value),
      field("measured_at", &R::measured_at), field("measured_by", &R::measured_by),
      field("wizard_run_id", &R::wizard_run_id))
#undef SHAPE

}  // namespace profile::dto
