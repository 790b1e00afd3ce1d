/*
 * Takes slice_record_for through its possible answers, using a real slicing service whose runner
 * finishes at once. TMPDIR points into a temporary folder while the test runs, and is set before
 * the slice directory's path is asked for.
 */
#include "dispatch/printing/print_submit_slice.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/slice_dir.hpp"
#include "dispatch/arms_testing.hpp"
#include "slicing/service.hpp"

namespace dispatch::printing {
namespace {

namespace fs = std::filesystem;

// Every run ends at once with the same G-code path.
struct DoneRunner : slicing::SliceRunner {
  std::string gcode;
  std::function<void()> start(slicing::SliceFileParams,
                              std::function<void(slicing::RunOutcome)> done) override {
    // The outcome is delivered before start returns, so the test can look the job up without
    // waiting.
    done(slicing::RunResult{"d", gcode, "m.gcode", {}, 1});
    return [] {};
  }
};

using SliceRecordFor = testing::ArmsTest;

TEST_F(SliceRecordFor, TheJobsSelectionThenAnyDaemonSliceThenNone) {
  db::testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto dir = base::slice_dir_path();
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  // Has a daemon output's name and place, but no job in this service produced it.
  const auto ours = (dir / "job-01J0ABCDEFGHJKMNPQRSTVWXYZ.gcode").string();

  auto& state = *state_;
  auto runner = std::make_shared<DoneRunner>();
  // Lies outside the slice directory, so it can be found only through the job's record.
  runner->gcode = (tmp.path() / "exported.gcode").string();
  state.slicing =
      std::make_shared<slicing::SlicingService>(runner, base::Broadcast<core::SliceEvent>(8));
  slicing::SliceFileParams params;
  params.input = "/m.stl";
  params.presets.filament_spool_idx = 2;
  ASSERT_TRUE(state.slicing->submit(params));

  auto known = slice_record_for(state, runner->gcode);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->filament_spool_idx, 2u);
  auto unknown_job = slice_record_for(state, ours);
  ASSERT_TRUE(unknown_job);
  EXPECT_FALSE(unknown_job->filament_spool_idx);
  // The same file name outside the slice directory gives none: the name alone is not enough.
  EXPECT_FALSE(
      slice_record_for(state, (tmp.path() / "job-01J0ABCDEFGHJKMNPQRSTVWXYZ.gcode").string()));
  EXPECT_FALSE(slice_record_for(state, (tmp.path() / "other.gcode").string()));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace dispatch::printing
