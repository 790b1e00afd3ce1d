/*
 * Passes the store's suggestion calls on to the suggestions functions, which do the work on the
 * store's shared database connection. Each call takes the connection lock for itself, so two calls
 * in a row are not one atomic step.
 */
#include "profile/store/store.hpp"

namespace profile::store {

std::expected<std::string, ProfileError> PresetStore::insert_suggestion(
    const suggestions::NewSuggestion& suggestion) {
  // The lock lives in this local until the function returns, so it covers the whole insert.
  auto conn = connection_->lock();
  return suggestions::insert(conn.get(), suggestion);
}

std::expected<suggestions::Suggestion, ProfileError> PresetStore::get_suggestion(
    const std::string& id) {
  auto conn = connection_->lock();
  return suggestions::get(conn.get(), id);
}

std::expected<std::vector<suggestions::Suggestion>, ProfileError> PresetStore::list_suggestions(
    const suggestions::SuggestionFilter& filter) {
  auto conn = connection_->lock();
  return suggestions::list(conn.get(), filter);
}

std::expected<void, ProfileError> PresetStore::set_suggestion_status(const std::string& id,
                                                                     bool reject) {
  auto conn = connection_->lock();
  return suggestions::transition(conn.get(), id, reject);
}

}  // namespace profile::store
