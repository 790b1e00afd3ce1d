/*
 * Ties each member of the calibration record to its name in the value tree; a new member needs its
 * own entry here.
 */
#include "profile/calibration/records.hpp"

#include "record/shape_definition.hpp"

namespace profile::calibration {

using record::field;

RECORD_SHAPE(PhysicalCalibrationDto, field("printer_id", &R::printer_id), field("key", &R::key),
             field("slot_idx", &R::slot_idx), field("value", &R::value),
             field("measured_at", &R::measured_at), field("measured_by", &R::measured_by),
             field("wizard_run_id", &R::wizard_run_id))

}  // namespace profile::calibration
