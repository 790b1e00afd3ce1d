/*
 * Feeds extraction with archives built in memory and compares the files on disk, the canonical
 * archive or the exact error text. Members go through tar_of, then zstd_of, and are extracted into
 * a folder under a temporary directory. The fixtures come from libarchive's own writer, called
 * directly, so they can hold links, pipes and names that a bundle must not carry. Two last tests
 * cover the run-time loading of the archive library.
 */
#include "profile/bundle/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "base/read_file.hpp"
#include "core/db_testing.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/libarchive.hpp"

namespace {

namespace fs = std::filesystem;
namespace ex = profile::bundle::extract;

const std::string kPreset = "filament/0f8fad5b-d9cb-469f-a165-70867728950e.json";

struct Member {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
  std::string link{};  // symlink target, or hard link target when type is AE_IFREG
};

// A ustar stream as GNU tar or any other packer would write it.
std::string tar_of(const std::vector<Member>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* s, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(s)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0644);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    if (m.type == AE_IFREG && !m.link.empty()) archive_entry_set_hardlink(e, m.link.c_str());
    // Only a plain file carries data, so links and special entries declare size 0 to agree with
    // what follows the header.
    archive_entry_set_size(e, m.type == AE_IFREG && m.link.empty() ? m.content.size() : 0);
    archive_write_header(a, e);
    if (m.type == AE_IFREG && m.link.empty())
      archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive through the callback, so it has to happen before `out`
  // is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string zstd_of(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

// The destination lies three levels below the temporary directory, so extraction has to create the
// folders between. Repeated runs in one test share it, and files from earlier runs stay there.
// `run` reduces an outcome to "ok" or the error text, which lets a table of cases compare strings.
class Extract : public ::testing::Test {
 protected:
  fs::path dest() const { return dir_.path() / "staging" / "acme" / "1.0"; }
  std::string run(const std::vector<Member>& members) {
    auto r = ex::extract_bundle(zstd_of(tar_of(members)), dest());
    return r ? "ok" : r.error().text();
  }
  db::testing::TempDir dir_;
};

TEST_F(Extract, WritesTheAcceptedMembersAndReturnsTheirCanonicalArchive) {
  auto r =
      ex::extract_bundle(zstd_of(tar_of({{"index.json", "{}"}, {kPreset, "{\"a\":1}"}})), dest());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(base::read_file(dest() / "index.json"), "{}");
  EXPECT_EQ(base::read_file(dest() / kPreset), "{\"a\":1}");
  EXPECT_EQ(r->files.size(), 2u);
  // The expected archive lists the members in the opposite order, so equality shows that packing
  // order does not matter.
  EXPECT_EQ(r->content_archive,
            *profile::bundle::write_tar({{kPreset, "{\"a\":1}"}, {"index.json", "{}"}}));

  // The same name twice: the later content stays on disk, both enter the archive.
  auto twice = ex::extract_bundle(zstd_of(tar_of({{kPreset, "1"}, {kPreset, "2"}})), dest());
  ASSERT_TRUE(twice);
  EXPECT_EQ(base::read_file(dest() / kPreset), "2");
  EXPECT_EQ(twice->files.size(), 1u);
  EXPECT_EQ(twice->content_archive, *profile::bundle::write_tar({{kPreset, "1"}, {kPreset, "2"}}));

  // An empty stream makes the folder and nothing else.
  fs::remove_all(dest());
  // The removal above clears the files of the earlier runs, which would otherwise make is_empty
  // fail.
  auto empty = ex::extract_bundle(zstd_of(tar_of({})), dest());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(fs::is_directory(dest()));
  EXPECT_TRUE(fs::is_empty(dest()));
}

TEST_F(Extract, RefusesEverythingOutsideTheAllowList) {
  std::string upper = kPreset;
  // Index 9 is the first character after `filament/`, so `0f8fad5b` becomes `Ff8fad5b`: a single
  // capital is enough for refusal.
  upper[9] = 'F';
  // The expected text also shows which check refused. A pipe named index.json passes by name and
  // fails by type; the folder, whose name would fail as well, is reported by type because that
  // check comes first.
  struct Case {
    std::vector<Member> members;
    std::string error;
  } cases[] = {
      {{{"../x.json", "{}"}}, "tarball invalid: path not allow-listed: ../x.json"},
      {{{"/etc/x.json", "{}"}}, "tarball invalid: path not allow-listed: /etc/x.json"},
      {{{"./index.json", "{}"}}, "tarball invalid: path not allow-listed: ./index.json"},
      {{{upper, "{}"}}, "tarball invalid: path not allow-listed: " + upper},
      {{{"extruder/0f8fad5b-d9cb-469f-a165-70867728950e.json", "{}"}},
       "tarball invalid: path not allow-listed: "
       "extruder/0f8fad5b-d9cb-469f-a165-70867728950e.json"},
      {{{"filament/0f8fad5b-d9cb-369f-a165-70867728950e.json", "{}"}},
       "tarball invalid: path not allow-listed: "
       "filament/0f8fad5b-d9cb-369f-a165-70867728950e.json"},
      {{{"filament\\x.json", "{}"}}, "tarball invalid: bad chars in path: filament\\x.json"},
      {{{"filament", "", AE_IFDIR}}, "tarball invalid: non-regular entry: filament/"},
      {{{kPreset, "", AE_IFLNK, "/etc/passwd"}}, "tarball invalid: non-regular entry: " + kPreset},
      {{{"index.json", "{}"}, {kPreset, "", AE_IFREG, "index.json"}},
       "tarball invalid: non-regular entry: " + kPreset},
      {{{"index.json", "", AE_IFIFO}}, "tarball invalid: non-regular entry: index.json"},
      {{{kPreset, std::string(262'145, 'x')}},
       "tarball invalid: file " + kPreset + " size 262145 > per-file cap 262144"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.members), c.error) << c.members[0].name;
    EXPECT_FALSE(fs::exists(dir_.path() / "x.json"));
  }
  // Exactly 262,144 bytes passes while one more is refused above: the cap is inclusive.
  EXPECT_EQ(run({{kPreset, std::string(262'144, 'x')}}), "ok");
}

TEST_F(Extract, CapsTheDecompressedStreamAndRefusesCorruptOnes) {
  // One byte over 64 MiB (67,108,865), which zstd packs into very little; the cap stops it before
  // the tar reader sees anything.
  std::string zeros(64 * 1024 * 1024 + 1, '\0');
  auto r = ex::extract_bundle(zstd_of(zeros), dest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tarball invalid: decompression cap 67108864 exceeded");

  auto whole = zstd_of(tar_of({{"index.json", "{}"}}));
  // Without its last four bytes the frame never ends, which counts as a read failure (Io) and not
  // as a refused bundle.
  auto truncated = ex::extract_bundle(std::string_view(whole).substr(0, whole.size() - 4), dest());
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), profile::bundle::BundleError::Kind::Io);
  EXPECT_FALSE(ex::extract_bundle("not zstd at all", dest()));
}

// Members are checked and written one at a time, so the first two are on disk when the third, `x`,
// is refused.
TEST_F(Extract, AFailureKeepsWhatWasWritten) {
  EXPECT_EQ(run({{"index.json", "{}"}, {kPreset, "{}"}, {"x", ""}}),
            "tarball invalid: path not allow-listed: x");
  EXPECT_TRUE(fs::exists(dest() / "index.json"));
  EXPECT_TRUE(fs::exists(dest() / kPreset));
}

// The archive library is opened on first use rather than linked.
TEST(LibarchiveTest, TheAgentsLibraryOpensWithEveryFunction) {
  const auto& lib = profile::libarchive::library();
  ASSERT_TRUE(lib.has_value()) << lib.error();
  EXPECT_NE(lib->read_new, nullptr);
  EXPECT_NE(lib->write_set_format_pax_restricted, nullptr);
}

TEST(LibarchiveTest, AMissingLibraryIsNamedAsTheArchiveLibrary) {
  auto lib = profile::libarchive::load("libarchive-not-installed.so.13");
  ASSERT_FALSE(lib.has_value());
  // The end of this text is the dynamic loader's own message, so the expectation depends on its
  // wording.
  EXPECT_EQ(lib.error(),
            "the archive library libarchive-not-installed.so.13 could not be loaded: "
            "libarchive-not-installed.so.13: cannot open shared object file: No such file or "
            "directory");
}

}  // namespace
