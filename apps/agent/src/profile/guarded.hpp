#pragma once
// The one boundary between the store code below the profile API, which reads and writes through
// the SQLite wrapper and so throws, and the API, which answers std::expected<T, ProfileError>.
//
// `guarded(f)` runs f and answers as the API does: f's value (or f's own expected, as it is), a
// thrown ProfileFailure as its own error, and any other failure (SQLite's, a column read's) as
// ProfileError::sqlite with its text. `guarded<db::SqliteError>(f)` maps only the database's
// failures and lets any other pass. Code that itself reports by throwing takes the same boundary
// as `value_or_throw(guarded<...>(f))`.
#include <exception>
#include <expected>
#include <type_traits>

#include "profile/error.hpp"

namespace profile {

namespace guarded_detail {
template <class T>
struct Answer {
  using type = std::expected<T, ProfileError>;
};
template <class T>
struct Answer<std::expected<T, ProfileError>> {
  using type = std::expected<T, ProfileError>;
};
}  // namespace guarded_detail

template <class Caught = std::exception, class F>
auto guarded(F&& f) -> typename guarded_detail::Answer<decltype(f())>::type {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const ProfileFailure& e) {
    return std::unexpected(e.error());
  } catch (const Caught& e) {
    return std::unexpected(ProfileError::sqlite(e.what()));
  }
}

}  // namespace profile
