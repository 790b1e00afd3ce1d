#pragma once
// The store code below the profile API reads and writes through the SQLite wrapper, which
// throws. `guarded` runs such code and answers as the API does: a ProfileFailure as its own
// error, any other failure (SQLite's, a column read's) as ProfileError::sqlite with its text.
#include <exception>
#include <expected>
#include <type_traits>

#include "profile/error.hpp"

namespace profile {

template <class F>
auto guarded(F&& f) -> std::expected<decltype(f()), ProfileError> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const ProfileFailure& e) {
    return std::unexpected(e.error());
  } catch (const std::exception& e) {
    return std::unexpected(ProfileError::sqlite(e.what()));
  }
}

}  // namespace profile
