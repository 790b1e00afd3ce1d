/*
 * Checks the name rules through tables of input and expected output, and the file writer against a
 * real temporary folder. The name tests move from a single name to stem and extension, then to
 * numbering across calls, where each UsedNames object starts a separate scenario. Length tests
 * count bytes as well as characters, since the file system limit is in bytes.
 */
#include "model_intake/text.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "intake_testing.hpp"
#include "text_internal.hpp"

namespace model_intake::text {
namespace {
using namespace model_intake::testing;

// "CON.txt" stays as it is because the whole name is compared with the reserved list; the
// component tests below expect "CON_.stl" for the similar case. An invalid byte turns into U+FFFD,
// not an underscore.
TEST(SanitizeFileName, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"CON", "CON_"},
      {"lpt9", "lpt9_"},
      {"COM10", "COM10"},
      {"", "model"},
      {"   ", "model"},
      {".", "model"},
      {"..", "model"},
      {" . ", "model"},
      {"a..b", "a..b"},
      {"..a..", "a"},
      {"a:b?c", "a_b_c"},
      {"a\tb", "a_b"},
      {"Würfel", "Würfel"},
      {"立方体", "立方体"},
      {"CON.txt", "CON.txt"},
      {"a/b\\c", "a_b_c"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break and ideographic space are white space
      {"x\xC2\x9Fy", "x_y"},           // C1 control
      {"bad\xFFutf", "bad\xEF\xBF\xBDutf"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitize_file_name(in), out);
  }
}

// Dots and spaces alternating would clean to "." or ".."; such names never name a folder.
TEST(SanitizeFileName, NeverYieldsDotOrDotDot) {
  // Trimming the outer dots leaves " . ", and trimming the spaces leaves ".", which falls back to
  // the default. Three dots in the middle survive, as "..." is an ordinary name.
  EXPECT_EQ(sanitize_file_name(". . ."), "model");
  EXPECT_EQ(sanitize_file_name(". .. ."), "model");
  EXPECT_EQ(sanitize_file_name(". ... ."), "...");
  EXPECT_EQ(sanitize_component(". .. ."), "model");
  EXPECT_EQ(sanitize_component(". . .. .stl"), "model.stl");
}

TEST(SanitizeFileName, CutsByCharactersThenBytes) {
  // One-byte letters hit the limit of 100 characters; the three-byte ones below hit the byte limit
  // first, as a 67th character would end at byte 201.
  EXPECT_EQ(sanitize_file_name(std::string(150, 'a')), std::string(100, 'a'));
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "立";
  const std::string cut = sanitize_file_name(cjk);
  EXPECT_EQ(cut.size(), 198u);  // 66 three-byte characters
  EXPECT_TRUE(base::is_valid_utf8(cut));
}

TEST(SanitizeComponent, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"con.tar.gz", "con_.tar.gz"},
      {"CON.stl", "CON_.stl"},
      {"..hidden.stl", "hidden.stl"},
      {"name.", "name"},
      {".stl", "stl"},
      {"part.stl", "part.stl"},
      {".part.stl", "part.stl"},
      {"a:b.st*l", "a_b.st_l"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitize_component(in), out);
  }
}

// A long non-ASCII stem with a long extension still fits a Linux name (255 bytes) with room
// for a " (n)" suffix, cut on a character boundary.
TEST(SanitizeComponent, LongNamesFitTheFileSystemUnit) {
  std::string stem, ext;
  for (int i = 0; i < 90; ++i) stem += "ж";  // 180 bytes
  for (int i = 0; i < 90; ++i) ext += "я";
  // The input has 361 bytes. The extension keeps 100 and the stem 98, so the result is 199 bytes,
  // and 204 with the suffix added below.
  const std::string c = sanitize_component(stem + "." + ext);
  EXPECT_LE(c.size(), 200u);
  EXPECT_TRUE(base::is_valid_utf8(c));
  EXPECT_NE(c.find('.'), std::string::npos);
  TempDir dir;
  // Creating the file makes the file system itself confirm that the length is accepted.
  const auto p = dir / (c + " (99)");
  write_file(p, "x");
  EXPECT_TRUE(std::filesystem::exists(p));
}

// A leading dot does not start an extension, so ".3mf" keeps its letters. A path ending in a slash
// has an empty file name, and a stem of spaces trims to nothing; both give the default.
TEST(SanitizeStem, Cases) {
  EXPECT_EQ(sanitize_stem("/x/Gear.3mf"), "Gear");
  EXPECT_EQ(sanitize_stem("/x/.3mf"), "3mf");
  EXPECT_EQ(sanitize_stem("/x/a.b.3mf"), "a.b");
  EXPECT_EQ(sanitize_stem("/x/"), "model");
  EXPECT_EQ(sanitize_stem("/x/   .3mf"), "model");
}

TEST(UniqueName, CaseInsensitiveWithCountersPerBase) {
  UsedNames used;
  EXPECT_EQ(unique_name("Cube", used), "Cube");
  EXPECT_EQ(unique_name("cube", used), "cube (2)");
  // The three spellings share one counter, so this is number 3 and not a second 2.
  EXPECT_EQ(unique_name("CUBE", used), "CUBE (3)");
  UsedNames other;
  EXPECT_EQ(unique_name("Cube (2)", other), "Cube (2)");
  EXPECT_EQ(unique_name("Cube", other), "Cube");
  // Number 2 was taken by a name that came in with that suffix, so the counter skips it.
  EXPECT_EQ(unique_name("Cube", other), "Cube (3)");
  UsedNames cyr;
  EXPECT_EQ(unique_name("Деталь", cyr), "Деталь");
  EXPECT_EQ(unique_name("ДЕТАЛЬ", cyr), "ДЕТАЛЬ (2)");
}

// The writer's temporary names (base's) for the intake's outputs: unique, beside the target, and
// within the 255-byte name limit even for the longest name the intake gives out.
TEST(TempPath, UniqueAndWithinNameLimit) {
  const auto a = base::unique_temp_path("/d/x.stl", "tmp");
  const auto b = base::unique_temp_path("/d/x.stl", "tmp");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), "/d");
  EXPECT_TRUE(a.filename().string().starts_with("x." + std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(a.filename().string().ends_with(".tmp"));
  std::string longname;
  for (int i = 0; i < 125; ++i) longname += "ж";  // 250 bytes
  UsedNames used;
  // The first call merely takes the name, so that the second has to add a number. The 250 bytes
  // are cut to 100 characters, or 200 bytes; with " (2)" and ".stl" the name has 208.
  unique_name(longname, used);
  const std::string longest = unique_name(longname, used) + ".stl";  // 200 bytes and " (2)"
  EXPECT_LE(base::unique_temp_path("/d/" + longest, "tmp").filename().native().size(), 255u);
}

TEST(WriteAtomically, PlacesWholeFileAndLeavesNothingOnFailure) {
  TempDir dir;
  const auto target = dir / "out.bin";
  ASSERT_TRUE(write_atomically(target, [](std::FILE* f) -> std::expected<void, std::string> {
    std::fputs("first", f);
    return {};
  }));
  EXPECT_EQ(read_file(target), "first");

  // The step writes before it refuses, which proves that partial output does not replace the
  // earlier content.
  auto failed = write_atomically(target, [](std::FILE* f) -> std::expected<void, std::string> {
    std::fputs("partial", f);
    return std::unexpected("disk on fire");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), target.string() + ": disk on fire");
  EXPECT_EQ(read_file(target), "first");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no .tmp left behind

  // The step would succeed, so the error can come only from the folder that does not exist and is
  // not created.
  auto missing = write_atomically(
      dir / "no" / "such" / "x", [](std::FILE*) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace model_intake::text
