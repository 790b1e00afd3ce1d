/*
 * Checks the exact texts and codes of profile errors, and that a code survives when context is
 * added to a thrown error. The first test runs a table of ready-made errors through one loop. The
 * second sends an error along the exception path and finds it again in the nested chain.
 */
#include "profile/error.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace {

using profile::ProfileError;

TEST(ProfileError, TextsAndCodesFollowTheTable) {
  // Parsed from upper case while the expected texts hold lower case, so the id cases also check
  // how ids are printed.
  auto id = *record::Uuid::parse("6BA7B812-9DAD-11D1-80B4-00C04FD430C8");
  struct Case {
    ProfileError error;
    std::string text;
    int code;
  };
  // Texts are compared in full, so a change of wording in one of these factories must be made here
  // too. The range cases cover fractions and whole doubles (2.0 prints as 2), and preset_has_heirs
  // covers an empty list.
  const Case cases[] = {
      {ProfileError::unsupported_spool_count(0), "unsupported spool_count 0; allowed: 1..16",
       -32029},
      {ProfileError::unsupported_extruder_count(3), "unsupported extruder_count 3; allowed: 1, 2",
       -32021},
      {ProfileError::preset_not_found(id), "preset not found: 6ba7b812-9dad-11d1-80b4-00c04fd430c8",
       -32006},
      {ProfileError::out_of_range("layer_height", 0.05, 0.6, "0.8"),
       "setting layer_height is out of range [0.05..0.6], got 0.8", -32003},
      {ProfileError::out_of_range("wall_loops", 2.0, 1000.0, "1"),
       "setting wall_loops is out of range [2..1000], got 1", -32003},
      {ProfileError::enum_violation("k", "c", {"a", "b\"q"}),
       "setting k is not in allowed enum values [\"a\", \"b\\\"q\"], got c", -32003},
      {ProfileError::locked("k", record::LockLevel::FullyLocked, "vendor lock"),
       "setting 'k' is locked at level FullyLocked: vendor lock", -32017},
      {ProfileError::too_many_support_roles(), "at most one extruder slot may have role 'support'",
       -32026},
      {ProfileError::auto_role_not_allowed_in_multi(),
       "role 'auto' is not allowed when extruder_count > 1", -32027},
      {ProfileError::other("bundle bootstrap: io failed"), "other: bundle bootstrap: io failed",
       -32603},
      {ProfileError::schema_version_mismatch(3, 2),
       "schema version mismatch: file is v3, loader supports v2", -32603},
      {ProfileError::io("disk"), "io error: disk", -32603},
      {ProfileError::sqlite("locked"), "sqlite error: locked", -32603},
      {ProfileError::json("x"), "json error: x", -32603},
      {ProfileError::invalid_origin("advice:"),
       "invalid origin 'advice:': expected advice:<rule> with a rule of [a-z0-9_.]{1,64}", -32602},
      {ProfileError::preset_has_heirs(id, {}),
       "preset 6ba7b812-9dad-11d1-80b4-00c04fd430c8 has live heirs and cannot be deleted without "
       "detaching them: []",
       -32036},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // The texts differ from case to case, so the one printed here tells which row failed.
    EXPECT_EQ(c.error.rpc_code(), c.code) << c.text;
  }
}

TEST(ProfileError, KeepsItsCodeUnderAddedContext) {
  try {
    try {
      profile::throw_profile_error(ProfileError::preset_deleted(record::Uuid{}));
    } catch (...) {
      // Has to run inside the catch block, where the profile error is still the current exception
      // and can be nested.
      base::throw_with_context("deleting preset");
    }
  } catch (const std::exception& e) {
    const auto* coded = base::find_in_chain<base::CodedError>(e);
    // ASSERT leaves the test on null, since the lines below dereference the pointer.
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->rpc_code(), -32007);
    // The error found has its own text, without "deleting preset".
    EXPECT_STREQ(coded->what(), "preset is soft-deleted: 00000000-0000-0000-0000-000000000000");
  }
}

}  // namespace
