/*
 * Gives the suggestion records their shapes, the tables of names and members by which the record
 * codec handles them. The event shape builds on the others: it wraps one of three records and
 * marks which one it holds.
 */
#include "profile/suggestions/records.hpp"

#include "record/shape_definition.hpp"

namespace profile::suggestions {

using record::field;

// The quoted names are what readers of the written record see, so renaming a member is harmless
// while changing its text is not.
RECORD_SHAPE(Suggestion, field("id", &R::id), field("batch_id", &R::batch_id),
             field("target_preset_id", &R::target_preset_id), field("target_key", &R::target_key),
             field("current_value", &R::current_value),
             field("suggested_value", &R::suggested_value), field("confidence", &R::confidence),
             field("reason", &R::reason), field("evidence", &R::evidence),
             field("status", &R::status), field("created_at", &R::created_at),
             field("expires_at", &R::expires_at), field("created_by", &R::created_by),
             field("decision_at", &R::decision_at), field("superseded_by", &R::superseded_by))
RECORD_SHAPE(SuggestionCreated, field("suggestion", &R::suggestion))
RECORD_SHAPE(SuggestionDecided, field("id", &R::id), field("status", &R::status))
RECORD_SHAPE(SuggestionsCommitted, field("scope", &R::scope), field("merged_keys", &R::merged_keys),
             field("skipped_keys", &R::skipped_keys), field("new_preset_id", &R::new_preset_id))
// A tagged union's table: clang-format would align each alternative to its list's brace.
// clang-format off
const record::Shape& SuggestionEvent::record_shape() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe. The alternative's name goes under "type", as in "type":"SuggestionCreated".
  static const auto shape = record::Shape::tagged<SuggestionEvent>(
      "SuggestionEvent", "type", &SuggestionEvent::event,
      {{"SuggestionCreated"}, {"SuggestionDecided"}, {"SuggestionsCommitted"}});
  return shape;
}
// clang-format on

}  // namespace profile::suggestions
