/*
 * Defines the record_shape functions of the history records by pairing each member with the name
 * it is written under. At present each member of the five structs has an entry, and each name
 * equals its member's.
 */
#include "profile/history/records.hpp"

#include "record/shape_definition.hpp"

namespace profile::history {

using record::field;

// The strings are the names seen outside, so changing one changes the output even if the member
// keeps its name. The lists are kept by hand beside the structs.
RECORD_SHAPE(HistoryEvent, field("event_id", &R::event_id), field("preset_id", &R::preset_id),
             field("key", &R::key), field("value", &R::value))
RECORD_SHAPE(InheritedValue, field("value", &R::value), field("preset_id", &R::preset_id),
             field("preset_name", &R::preset_name))
RECORD_SHAPE(KeyTimelineEntry, field("value", &R::value), field("from", &R::from),
             field("to", &R::to), field("is_current", &R::is_current),
             field("restore_event_id", &R::restore_event_id), field("revertible", &R::revertible),
             field("not_revertible_reason", &R::not_revertible_reason))
RECORD_SHAPE(KeyTimeline, field("preset_id", &R::preset_id), field("preset_name", &R::preset_name),
             field("preset_source", &R::preset_source), field("key", &R::key),
             field("current", &R::current), field("inherited", &R::inherited),
             field("entries", &R::entries))
RECORD_SHAPE(PresetDiffEntry, field("key", &R::key), field("scope", &R::scope),
             field("a_value", &R::a_value), field("b_value", &R::b_value),
             field("a_lock", &R::a_lock), field("b_lock", &R::b_lock))

}  // namespace profile::history
