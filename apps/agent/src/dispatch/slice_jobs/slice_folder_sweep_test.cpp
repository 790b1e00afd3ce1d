/*
 * Drives sweep_slice_folder over a temporary slice folder holding four files of equal age, each
 * noted in the job tracker for a job in a different condition: printing, queued, failed and absent
 * from the database. Since age is the same for all four, the job's state alone decides which files
 * stay. A second sweep follows a change of state and shows that protection ends with the job.
 */
#include "dispatch/slice_jobs/slice_folder_sweep.hpp"

#include <stdlib.h>
#include <sys/time.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/slice_dir.hpp"
#include "core/job_tracker.hpp"
#include "dispatch/arms_testing.hpp"

namespace dispatch::slice_jobs {
namespace {

namespace fs = std::filesystem;
using SliceFolderSweep = testing::ArmsTest;

TEST_F(SliceFolderSweep, KeepsTheGcodeOfUnfinishedJobsAndForgetsFinishedOnes) {
  db::testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // Follows the change of TMPDIR, so that the folder is made under the test's own directory.
  auto dir = base::ensure_slice_dir();
  ASSERT_TRUE(dir) << dir.error();
  const auto now = std::chrono::system_clock::now();
  auto old_file = [&](const std::string& id) {
    auto p = *dir / ("job-" + id + ".gcode");
    std::fclose(std::fopen(p.c_str(), "w"));
    struct timeval tv[2] = {};
    // 30 hours is past the 24 hour limit, so without protection each file would go.
    tv[0].tv_sec = tv[1].tv_sec =
        std::chrono::system_clock::to_time_t(now - std::chrono::hours(30));
    ::utimes(p.c_str(), tv);
    return p;
  };
  const auto printing = old_file("01J0ABCDEFGHJKMNPQRSTVWXY1");
  const auto queued = old_file("01J0ABCDEFGHJKMNPQRSTVWXY2");
  const auto failed = old_file("01J0ABCDEFGHJKMNPQRSTVWXY3");
  const auto unclaimed = old_file("01J0ABCDEFGHJKMNPQRSTVWXY4");
  sql("INSERT INTO printers (id, name, address, added_at) VALUES ('p1', 'P', '127.0.0.1:1', 0);"
      "INSERT INTO jobs (id, printer_id, state) VALUES ('j-printing', 'p1', 'printing'),"
      " ('j-queued', 'p1', 'queued'), ('j-failed', 'p1', 'failed');");
  state_->job_tracker->note_file("j-printing", printing.string());
  // The same file named another way is still the same file.
  state_->job_tracker->note_file("j-queued",
                                 (tmp.path() / "." / dir->filename() / queued.filename()).string());
  state_->job_tracker->note_file("j-failed", failed.string());
  // No row is inserted for j-gone, so its lookup finds no job and the file counts as free.
  state_->job_tracker->note_file("j-gone", unclaimed.string());

  auto removed = sweep_slice_folder(*state_, now);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{failed, unclaimed}));
  EXPECT_TRUE(fs::exists(printing));
  EXPECT_TRUE(fs::exists(queued));
  // Four files were noted and the failed and missing jobs were forgotten, which leaves two.
  EXPECT_EQ(state_->job_tracker->files().size(), 2u);

  // Once its job ends, the next sweep takes the file too.
  sql("UPDATE jobs SET state = 'completed' WHERE id = 'j-printing'");
  EXPECT_EQ(sweep_slice_folder(*state_, now), (std::vector<fs::path>{printing}));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace dispatch::slice_jobs
