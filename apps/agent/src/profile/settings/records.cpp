/*
 * Names the serialised fields of the settings records and ties each name to a struct member,
 * giving the record codec the shapes that the structs declare.
 */
#include "profile/settings/records.hpp"

#include "record/shape_definition.hpp"

namespace profile::settings {

using record::field;
using record::omit_none;

// The quoted names are what readers of the records see, so renaming a member is harmless but
// changing its text is not. They can differ: "default" is a C++ keyword, hence the member
// default_value. A new struct member needs an entry here to be part of the shape.
RECORD_SHAPE(DescribedRange, field("min", &R::min), field("max", &R::max))
RECORD_SHAPE(SettingDescription, field("key", &R::key), field("scope", &R::scope),
             field("type", &R::type), field("label", &R::label), field("tooltip", &R::tooltip),
             field("range", &R::range, omit_none), field("enum_values", &R::enum_values, omit_none),
             field("default", &R::default_value))
RECORD_SHAPE(AppliedSettingChange, field("scope", &R::scope), field("key", &R::key),
             field("slot_idx", &R::slot_idx), field("value", &R::value),
             field("reason", &R::reason), field("source", &R::source))
RECORD_SHAPE(SymptomSuggestion, field("scope", &R::scope), field("key", &R::key),
             field("slot_idx", &R::slot_idx), field("current_value", &R::current_value),
             field("resolved_lock", &R::resolved_lock), field("rank", &R::rank),
             field("suggested_direction", &R::suggested_direction),
             field("rationale", &R::rationale))

}  // namespace profile::settings
