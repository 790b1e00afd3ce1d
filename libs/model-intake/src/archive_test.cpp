/*
 * Runs extract_zip on archives written to a temporary folder and checks the returned list, the
 * error texts and what is left on disk. The tests work through Extraction, which holds the archive
 * and a destination inside one temporary folder; its run() writes the archive and extracts it in
 * one go. tree() then lists the disk, so that stray files and leftover staging folders show up. A
 * case that needs an untouched destination takes an Extraction of its own.
 */
#include "model_intake/archive.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "intake_testing.hpp"
#include "zip_builder_testing.hpp"

namespace model_intake::archive {
namespace {

using namespace model_intake::testing;
namespace fs = std::filesystem;

// In order: 500 entries, 1 GiB in total, 512 MiB for one entry, ratio 200.
const ArchiveLimits kLimits{500, 1073741824, 536870912, 200};

// Every path under `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A missing folder gives an empty list, so an empty tree() says that nothing is left, not that
  // the folder was never made.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Extraction {
  // dir comes first because zip and dest are built from it, and members are initialized in the
  // order of declaration.
  TempDir dir;
  fs::path zip = dir / "in.zip";
  fs::path dest = dir / "work" / "dest";
  IntakeResult<std::vector<fs::path>> run(const std::vector<ZipEntry>& entries,
                                          const ArchiveLimits& limits = kLimits) {
    write_file(zip, build_zip(entries));
    return extract_zip(zip, dest, limits);
  }
  // Relative paths of the returned list under the archive folder.
  std::vector<std::string> names(const std::vector<fs::path>& files) const {
    std::vector<std::string> out;
    for (const auto& f : files)
      out.push_back(fs::relative(f, f.parent_path().parent_path()).string());
    return out;
  }
};

// The hostile archive of the issue: nothing may appear outside the destination, and only the
// plain model entries come back.
TEST(ExtractZip, HostileNamesNeverLeaveTheDestination) {
  Extraction x;
  // Puts a file beside dest; "marker" sorts after "dest", so dest is still the first path listed
  // under work.
  write_file(x.dir / "work" / "marker", "");
  auto r = x.run({
      {.name = "../a.stl", .data = "evil"},
      {.name = "/abs.stl", .data = "evil"},
      {.name = "C:/b.stl", .data = "evil"},
      {.name = "c:b.stl", .data = "evil"},
      {.name = "\\\\server\\share\\u.stl", .data = "evil"},
      {.name = "sub\\..\\..\\w.stl", .data = "evil"},
      {.name = "d/. .. ./. .. ./x.stl", .data = "dots"},
      {.name = "link.stl", .data = "/etc/passwd", .unix_mode = S_IFLNK | 0777},
      {.name = "__MACOSX/m.stl", .data = "mac"},
      {.name = "models/._x.stl", .data = "mac"},
      {.name = "./models/part.stl", .data = "part"},
      {.name = "MACOSX/ok.stl", .data = "ok"},
      {.name = "__macosx/ok.stl", .data = "ok"},
      {.name = ".part.stl", .data = "dot"},
      {.name = "dir.stl/", .data = ""},
      {.name = "notes.txt", .data = "x"},
      {.name = "inner.zip", .data = "PK"},
      {.name = "models/gear.STEP", .data = "step"},
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(x.names(*r).size(), r->size());
  std::vector<std::string> rel;
  // The 17 characters cut off are the 16 hex digits of the archive folder and the separator after
  // them.
  for (const auto& f : *r) rel.push_back(f.lexically_relative(x.dest).string().substr(17));
  // In byte order "M" comes before "_" and "_" before "d". The parts ". .. ." are not exactly
  // "..", so they are cleaned to "model" and not refused, and ".part.stl" loses its dot. Only the
  // exact "__MACOSX" is skipped, so the two similar folders stay.
  EXPECT_EQ(rel,
            (std::vector<std::string>{"MACOSX/ok.stl", "__macosx/ok.stl", "d/model/model/x.stl",
                                      "models/gear.STEP", "models/part.stl", "part.stl"}));
  for (const auto& f : *r) EXPECT_TRUE(fs::is_regular_file(f)) << f;
  // Outside the destination only what was there before.
  EXPECT_EQ(tree(x.dir / "work").front(), "dest");
  for (const auto& p : tree(x.dir.path())) {
    EXPECT_TRUE(p == "in.zip" || p == "work" || p == "work/marker" || p.starts_with("work/dest"))
        << p;
  }
  EXPECT_FALSE(fs::exists(x.dir / "a.stl"));
  EXPECT_FALSE(fs::exists("/abs.stl"));
}

// A nested ZIP is not picked as a model, so the selection is empty and extract_zip returns before
// making dest.
TEST(ExtractZip, NoModelEntriesCreatesNothing) {
  Extraction x;
  auto r = x.run({{.name = "a.txt", .data = "x"},
                  {.name = "b.png", .data = "x"},
                  {.name = "c.zip", .data = "PK"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fs::exists(x.dest));
}

TEST(ExtractZip, EntryCountLimit) {
  Extraction x;
  std::vector<ZipEntry> entries;
  // Folder entries are not models but count towards the limit: 500 pass and give an empty list,
  // and one more entry fails.
  for (int i = 0; i < 500; ++i) entries.push_back({.name = fmt::format("d{}/", i), .data = ""});
  auto ok = x.run(entries);
  EXPECT_TRUE(ok);
  entries.push_back({.name = "x.stl", .data = "x"});
  auto over = x.run(entries);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "archive entries exceeds limit 500");
  EXPECT_EQ(over.error().limit_kind(), LimitKind::ArchiveEntries);
  EXPECT_FALSE(fs::exists(x.dest));
}

TEST(ExtractZip, DuplicateNamesGetNumbers) {
  Extraction x;
  auto r = x.run({{.name = "part.stl", .data = "1"},
                  {.name = "part.stl", .data = "2"},
                  {.name = "a/noext", .data = "3"},
                  {.name = "a/noext.step", .data = "s"},
                  {.name = "part.stl", .data = "4"},
                  {.name = "empty.stl", .data = ""}});
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> rel;
  for (const auto& f : *r) rel.push_back(f.filename().string());
  // Numbers follow archive order: "1" keeps part.stl, "2" gets (2) and "4" gets (3). Sorting puts
  // the folder a first, and "part (2).stl" before "part.stl" because a space sorts before a dot.
  // a/noext has no model extension and is left out.
  EXPECT_EQ(rel, (std::vector<std::string>{"noext.step", "empty.stl", "part (2).stl",
                                           "part (3).stl", "part.stl"}));
  EXPECT_EQ(read_file(r->back()), "1");
  EXPECT_EQ(read_file((*r)[3]), "4");
  EXPECT_EQ(fs::file_size((*r)[1]), 0u);
}

TEST(ExtractZip, CompressionRatioLimit) {
  // These 3,145,728 zeros pack to a few KB, and 200 times that stays below 1 MiB, so the floor of
  // 1,048,575 is the allowance and the entry exceeds it.
  const std::string zeros(3 << 20, '\0');
  Extraction x;
  auto bomb = x.run({{.name = "bomb.stl", .data = zeros, .deflate = true}});
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().to_string(), "compression ratio exceeds limit 200");
  EXPECT_EQ(bomb.error().limit_kind(), LimitKind::CompressionRatio);
  EXPECT_TRUE(tree(x.dest).empty());  // the staging folder is gone

  // Stored entries of 10 bytes: the allowance is 1,048,575 bytes whatever the ratio.
  Extraction y;
  // With ratio 1 the product is the packed size itself, far below 1 MiB, so the floor decides:
  // 1,048,575 bytes are let through and 1,048,576 are refused.
  const ArchiveLimits tight{500, 1 << 30, 1 << 29, 1};
  EXPECT_TRUE(
      y.run({{.name = "a.stl", .data = std::string(1048575, 'a'), .deflate = true}}, tight));
  Extraction z;
  EXPECT_FALSE(
      z.run({{.name = "a.stl", .data = std::string(1048576, 'a'), .deflate = true}}, tight));
}

TEST(ExtractZip, SizeLimitsLeaveNoFileBehind) {
  Extraction x;
  // Each entry fits alone; the second takes the sum from 600,000 towards 1,200,000. a.stl is
  // complete in the staging folder by then, so the empty tree shows that it was removed.
  const ArchiveLimits total{500, 1000000, 1 << 29, 200};
  auto r = x.run({{.name = "a.stl", .data = std::string(600000, 'a')},
                  {.name = "b.stl", .data = std::string(600000, 'b')}},
                 total);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "total size exceeds limit 1000000");
  EXPECT_EQ(r.error().limit_kind(), LimitKind::TotalSize);
  EXPECT_TRUE(tree(x.dest).empty());

  Extraction y;
  const ArchiveLimits entry{500, 1 << 30, 1000, 200};
  auto e = y.run({{.name = "a.stl", .data = std::string(1001, 'a')}}, entry);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "entry size exceeds limit 1000");
  // A size equal to the limit passes; only more than the limit is refused.
  Extraction z;
  EXPECT_TRUE(z.run({{.name = "a.stl", .data = std::string(1000, 'a')}}, entry));
}

TEST(ExtractZip, DamagedEntries) {
  Extraction x;
  // The checksum can be judged only at the end of c.stl, when a.stl and b.stl are already in the
  // staging folder. The error carries the entry's cleaned path as a prefix.
  auto crc = x.run({{.name = "a.stl", .data = "aaaa"},
                    {.name = "b.stl", .data = "bbbb"},
                    {.name = "c.stl", .data = "cccc", .deflate = true, .bad_crc = true}});
  ASSERT_FALSE(crc);
  EXPECT_NE(crc.error().as<IntakeError::Zip>(), nullptr);
  EXPECT_EQ(crc.error().to_string(), "zip: c.stl: CRC error");
  EXPECT_TRUE(tree(x.dest).empty());

  // A damaged local header of a model entry fails before anything is written, even for an
  // entry that would be skipped as a link; that of a text entry is never read.
  Extraction y;
  auto header = y.run({{.name = "ok.stl", .data = "x"},
                       {.name = "link.stl",
                        .data = "/etc/passwd",
                        .unix_mode = S_IFLNK | 0777,
                        .bad_local_header = true}});
  ASSERT_FALSE(header);
  EXPECT_NE(header.error().as<IntakeError::Zip>(), nullptr);
  EXPECT_FALSE(fs::exists(y.dest));
  Extraction z;
  EXPECT_TRUE(z.run({{.name = "ok.stl", .data = "x"},
                     {.name = "n.txt", .data = "xyz", .bad_local_header = true}}));

  Extraction w;
  // Bytes that are no archive give a Zip error, while a path that cannot be opened gives an Io
  // error with the system's text.
  write_file(w.zip, "not a zip at all");
  auto notzip = extract_zip(w.zip, w.dest, kLimits);
  ASSERT_FALSE(notzip);
  EXPECT_NE(notzip.error().as<IntakeError::Zip>(), nullptr);
  auto missing = extract_zip(w.dir / "none.zip", w.dest, kLimits);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "io: " + (w.dir / "none.zip").string() + ": No such file or directory");
}

TEST(ExtractZip, SecondRunReusesTheFolderAndSorts) {
  Extraction x;
  const std::vector<ZipEntry> entries{{.name = "z.stl", .data = "z"},
                                      {.name = "b/a.stl", .data = "a"},
                                      {.name = "a.stl", .data = "a"}};
  auto first = x.run(entries);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::is_sorted(first->begin(), first->end()));
  // An unchanged time shows that the first run's file stayed in place and the second run's copy
  // was thrown away.
  const auto before = fs::last_write_time((*first)[0]);
  auto second = x.run(entries);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(fs::last_write_time((*first)[0]), before);
  ASSERT_EQ(tree(x.dest).size(), 5u);  // the folder, b, b/a.stl, a.stl, z.stl; no .partial
  for (const auto& p : tree(x.dest)) EXPECT_EQ(p.find(".partial"), std::string::npos);
}

TEST(ExtractZip, MembersAndFoldersArePrivateWhateverTheUmask) {
  Extraction x;
  // A umask of 0 removes no bits, so the modes seen are those extract_zip asks for, 0700 and 0600.
  // The old mask is put back before the first ASSERT, which may leave the test, as the mask
  // belongs to the whole process.
  const mode_t old = ::umask(0);
  auto files = x.run({{.name = "b/a.stl", .data = "a"}, {.name = "z.stl", .data = "z"}});
  ::umask(old);
  ASSERT_TRUE(files);
  const auto tree_paths = tree(x.dest);
  ASSERT_EQ(tree_paths.size(), 4u);  // the folder, b, b/a.stl, z.stl
  for (const auto& p : tree_paths) {
    const auto perms = fs::status(x.dest / p).permissions();
    if (fs::is_directory(x.dest / p)) {
      EXPECT_EQ(perms, fs::perms::owner_all) << p;
    } else {
      EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write) << p;
    }
  }
}

// The probe runs the same operation from the command line.
TEST(ExtractZip, ProbePrintsFilesOrError) {
  Extraction x;
  write_file(x.zip,
             build_zip({{.name = "m.stl", .data = std::string(3 << 20, '\0'), .deflate = true}}));
  auto ran = platform::run_child_reading_output(
      {.argv = {MODEL_INTAKE_PROBE, "zip", x.zip.string(), x.dest.string()}},
      platform::Read::output_and_error);
  ASSERT_TRUE(ran);
  // status is the raw wait status; WEXITSTATUS takes out the exit code, 1 for a failed extraction.
  EXPECT_EQ(WEXITSTATUS(ran->status), 1);
  EXPECT_EQ(ran->out, "error: compression ratio exceeds limit 200\n");
}

}  // namespace
}  // namespace model_intake::archive
