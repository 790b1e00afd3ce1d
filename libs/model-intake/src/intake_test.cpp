/*
 * Checks the kind taken from a file name, the text of each error form and the mapping from limit
 * names to LimitKind. All inputs are literals, and from_path works on the name alone, so no file
 * has to exist.
 */
#include "model_intake/intake.hpp"

#include <gtest/gtest.h>

namespace model_intake {
namespace {

TEST(ModelKind, TellsKindByExtensionOnly) {
  struct Case {
    const char* name;
    std::optional<ModelKind> kind;
  };
  // Only the last extension of the last path component counts: "dir.stl/inner.zip" is a zip and
  // "model.stl.bak" is nothing. A trailing dot leaves an empty extension, and the byte 0xff makes
  // the last name's extension invalid UTF-8.
  const Case cases[] = {
      {"model.STL", ModelKind::Stl},
      {"part.Step", ModelKind::Step},
      {"part.STP", ModelKind::Step},
      {"scene.3MF", ModelKind::ThreeMf},
      {"bundle.tar.zip", ModelKind::Zip},
      {"dir.stl/inner.zip", ModelKind::Zip},
      {"..stl", ModelKind::Stl},
      {".stl", std::nullopt},
      {"stl", std::nullopt},
      {"model.stl.", std::nullopt},
      {"model.stl.bak", std::nullopt},
      {"..", std::nullopt},
      {"a/.", std::nullopt},
      {"model.st\xffl", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelKind::from_path(c.name), c.kind);
  }
}

TEST(IntakeError, TextForms) {
  EXPECT_EQ(IntakeError::limit("entry size", 536870912).to_string(),
            "entry size exceeds limit 536870912");
  EXPECT_EQ(IntakeError::parse_at_line(1, "expected `solid`").to_string(),
            "parse: line 1: expected `solid`");
  EXPECT_EQ(IntakeError::zip("bad").to_string(), "zip: bad");
  const auto io =
      IntakeError::io_at("/no/such", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.to_string(), "io: /no/such: No such file or directory");
  ASSERT_NE(io.as<IntakeError::Io>(), nullptr);
  // The code stays comparable to a std::errc, so callers need not search the text.
  EXPECT_EQ(io.as<IntakeError::Io>()->code, std::errc::no_such_file_or_directory);
}

TEST(IntakeError, LimitKindOnlyForArchiveLimits) {
  EXPECT_EQ(IntakeError::limit("archive entries", 1).limit_kind(), LimitKind::ArchiveEntries);
  EXPECT_EQ(IntakeError::limit("total size", 1).limit_kind(), LimitKind::TotalSize);
  EXPECT_EQ(IntakeError::limit("entry size", 1).limit_kind(), LimitKind::EntrySize);
  EXPECT_EQ(IntakeError::limit("compression ratio", 1).limit_kind(), LimitKind::CompressionRatio);
  // Names outside the four archive limits give no kind, and the match is case-sensitive.
  EXPECT_EQ(IntakeError::limit("triangles", 1).limit_kind(), std::nullopt);
  EXPECT_EQ(IntakeError::limit("model files", 1).limit_kind(), std::nullopt);
  EXPECT_EQ(IntakeError::limit("Total size", 1).limit_kind(), std::nullopt);
  // The words alone are not enough: a zip error with the same text is not a limit.
  EXPECT_EQ(IntakeError::zip("total size").limit_kind(), std::nullopt);
}

}  // namespace
}  // namespace model_intake
