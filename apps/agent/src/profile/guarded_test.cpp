/*
 * Checks the boundary from both sides: what a block returns comes back as a value or as its own
 * expected, and what it throws comes back as a ProfileError. The first two tests use the default
 * catch of std::exception, while the last narrows it to db::SqliteError and adds the rethrowing
 * form. No database is opened, because the SQLite failure is built by hand.
 */
#include "profile/guarded.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "core/sqlite.hpp"

namespace profile {
namespace {

db::SqliteError guarded_constraint_failure() {
  return db::SqliteError(db::SqliteError::Kind::Sqlite, 19, 2067, "UNIQUE constraint failed");
}

TEST(Guarded, AnswersTheValueOrTheBlocksOwnExpected) {
  EXPECT_EQ(guarded([] { return 7; }).value(), 7);
  EXPECT_TRUE(guarded([] {}).has_value());
  // A block that answers as the API does is not wrapped a second time.
  auto refused = guarded([]() -> std::expected<int, ProfileError> {
    return std::unexpected(ProfileError::other("refused"));
  });
  // Without the Answer specialization for expected, this type would be an expected holding another
  // expected.
  static_assert(std::is_same_v<decltype(refused), std::expected<int, ProfileError>>);
  EXPECT_EQ(refused, std::unexpected(ProfileError::other("refused")));
}

TEST(Guarded, AThrownProfileErrorKeepsItsKindAndAnyOtherFailureIsSqliteWithItsText) {
  // ProfileFailure has its own handler ahead of the general one, so the uuid kind survives and is
  // not turned into sqlite.
  EXPECT_EQ(guarded([] { throw_profile_error(ProfileError::uuid("bad")); }),
            std::unexpected(ProfileError::uuid("bad")));
  EXPECT_EQ(guarded([] { throw guarded_constraint_failure(); }).error().text(),
            ProfileError::sqlite(guarded_constraint_failure().what()).text());
  EXPECT_EQ(guarded([]() -> int { throw base::Error("opening the database"); }),
            std::unexpected(ProfileError::sqlite("opening the database")));
}

TEST(Guarded, NarrowedToTheDatabaseItLetsOtherFailuresPass) {
  EXPECT_EQ(guarded<db::SqliteError>([] { throw guarded_constraint_failure(); }),
            std::unexpected(ProfileError::sqlite(guarded_constraint_failure().what())));
  EXPECT_EQ(guarded<db::SqliteError>([] { throw_profile_error(ProfileError::other("x")); }),
            std::unexpected(ProfileError::other("x")));
  // base::Error matches neither handler here, so it leaves guarded as the same exception.
  EXPECT_THROW(guarded<db::SqliteError>([] { throw base::Error("not the database"); }),
               base::Error);
  // The throwing form of the same boundary: a database failure leaves as the profile error.
  try {
    value_or_throw(guarded<db::SqliteError>([]() -> int { throw guarded_constraint_failure(); }));
    ADD_FAILURE() << "nothing thrown";
  } catch (const ProfileFailure& e) {
    EXPECT_EQ(e.error(), ProfileError::sqlite(guarded_constraint_failure().what()));
  }
}

}  // namespace
}  // namespace profile
