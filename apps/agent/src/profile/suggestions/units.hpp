#pragma once
// Suggestions as units of work on the store's shared connection: each takes the connection's
// lock for the whole unit; the rules are those of suggestions.hpp.
#include <expected>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "profile/error.hpp"
#include "profile/suggestions/suggestions.hpp"

namespace profile::suggestions {

std::expected<Suggestion, ProfileError> get(db::SharedDb& db, const std::string& id);
std::expected<std::vector<Suggestion>, ProfileError> list(db::SharedDb& db,
                                                          const SuggestionFilter& filter);
std::expected<void, ProfileError> transition(db::SharedDb& db, const std::string& id, bool reject);

// Stores the new suggestion (see insert) and returns it as stored, in one transaction: one that
// cannot be read back is not stored either.
std::expected<Suggestion, ProfileError> propose(db::SharedDb& db, const NewSuggestion& s);

}  // namespace profile::suggestions
