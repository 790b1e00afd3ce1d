/*
 * Runs is_daemon_slice_output against a real folder, with TMPDIR pointed at a fresh temp folder
 * before the slice path is asked for. The steps depend on their order: the folder is first
 * missing, then private, then open to all, and the same path goes from false to true and back to
 * false.
 */
#include "printer/nozzle_guard.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/slice_dir.hpp"

namespace {

namespace fs = std::filesystem;
using printer::nozzle_guard::is_daemon_slice_output;

TEST(NozzleGuard, NameAndPrivateSliceFolderMakeADaemonSlice) {
  char tmpl[] = "/tmp/nozzle-guard-XXXXXX";
  // mkdtemp writes the final name into tmpl, so it has to be a writable array.
  fs::path tmp = ::mkdtemp(tmpl);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string id = "01J0ABCDEFGHJKMNPQRSTVWXYZ";
  auto dir = base::slice_dir_path();
  // Missing folder: compared as given, but a folder that is not there is not ours either.
  EXPECT_FALSE(is_daemon_slice_output(dir / ("job-" + id + ".gcode")));
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  struct Case {
    fs::path path;
    bool want;
  };
  // None of these files is created; path and folder alone decide. Dropping one character of the id
  // leaves 25 and adding "A" makes 27, both off the required 26.
  const std::vector<Case> cases = {
      {dir / ("job-" + id + ".gcode"), true},
      {dir / ("job-" + id + ".send.gcode"), true},
      {tmp / "." / dir.filename() / ("job-" + id + ".gcode"), true},
      {dir / "sub" / ("job-" + id + ".gcode"), false},
      {tmp / ("job-" + id + ".gcode"), false},
      {dir / ("job-" + id.substr(1) + ".gcode"), false},
      {dir / ("job-" + id + "A.gcode"), false},
      {dir / ("job-01j0abcdefghjkmnpqrstvwxyz.gcode"), false},
      {dir / ("job-" + id + ".GCODE"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_daemon_slice_output(c.path), c.want) << c.path;
  // A folder open to others is not the private slice folder.
  ::chmod(dir.c_str(), 0777);
  EXPECT_FALSE(is_daemon_slice_output(dir / ("job-" + id + ".gcode")));
  ::unsetenv("TMPDIR");
  fs::remove_all(tmp);
}

}  // namespace
