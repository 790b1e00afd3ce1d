// agent.slice.file through the router: the checks a request meets before a job is started, and
// what the started job reports beside its id.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/broadcast_testing.hpp"
#include "base/read_file.hpp"
#include "dispatch/held_slice_runner_testing.hpp"
#include "dispatch/profile_families_testing.hpp"
#include "profile/active_set/units.hpp"

namespace dispatch::slice_jobs {
namespace {

// A folder of a test's own outside its temporary folder, removed with everything in it at the end.
struct RemovedWhenDone {
  std::filesystem::path path;
  ~RemovedWhenDone() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

using nlohmann::json;
using record::PresetKind;
using testing::outcome;

record::Uuid uuid(const char* text) { return *record::Uuid::parse(text); }

class SliceFileArm : public testing::ProfileFamiliesTest {
 protected:
  void SetUp() override {
    ProfileFamiliesTest::SetUp();
    state_->slicing = std::make_shared<slicing::SlicingService>(runner_, events_);
  }
  // Ends the running job and waits until the service takes the next.
  void end_job(const std::string& id) {
    // The job's end is announced after it is recorded.
    auto rx = events_.subscribe();
    runner_->finish(std::unexpected(std::string("stopped by the test")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state_->slicing->status(id)->state == record::SliceJobState::Slicing) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || !base::next_value(rx, left)) break;
    }
  }
  record::Uuid process_with(const char* key, record::SettingValue value) {
    auto made = store().derive_preset(uuid(testing::kProcessQidi), PresetKind::Process, key);
    EXPECT_TRUE(made);
    EXPECT_TRUE(store().set_value(*made, key, value, profile::store::WriteCaller::User, {}));
    return *made;
  }
  std::shared_ptr<testing::HeldRunner> runner_ = std::make_shared<testing::HeldRunner>();
  base::Broadcast<core::SliceEvent> events_{64};
};

TEST_F(SliceFileArm, NozzleConflictsAreRefusedUnlessAllowed) {
  bind(true);
  const json presets = {
      {"process_preset_id",
       process_with("process_for_nozzle", record::SettingValue("0.6")).to_string()}};
  const std::string mismatch =
      "-32032 nozzle mismatch — head 1: process expects 0.6 mm, extruder has 0.4 mm; pass "
      "allow_nozzle_mismatch to slice anyway";
  EXPECT_EQ(outcome(call("agent.slice.file", {{"input", "/m.stl"}, {"presets", presets}})),
            mismatch);
  EXPECT_EQ(
      outcome(call("agent.slice.file",
                   {{"input", "/m.stl"}, {"presets", presets}, {"allow_nozzle_mismatch", "true"}})),
      mismatch);
  auto started = ok("agent.slice.file",
                    {{"input", "/m.stl"}, {"presets", presets}, {"allow_nozzle_mismatch", true}});
  // Nothing rerouted: the job id alone.
  EXPECT_EQ(started.size(), 1u) << started;
  end_job(started["job_id"]);
}

TEST_F(SliceFileArm, SupportFromAnotherHeadIsNamedBesideTheJob) {
  bind(true);
  ASSERT_TRUE(profile::active_set::set_extruder_count(*store().connection(), 2, true));
  ASSERT_TRUE(profile::active_set::set_spool_count(*store().connection(), 2));
  ASSERT_TRUE(
      profile::active_set::set_spool(*store().connection(), 1,
                                     {.filament = uuid(testing::kFilamentQidi),
                                      .head = 1u,
                                      .machine_slot = profile::active_set::kClearMachineSlot,
                                      .origin = record::BindingOrigin::User}));
  ASSERT_TRUE(profile::active_set::set_print_head(*store().connection(), 0));
  const json presets = {
      {"process_preset_id",
       process_with("support_filament_index", record::SettingValue(std::int64_t{2})).to_string()}};
  auto started = ok("agent.slice.file", {{"input", "/m.stl"}, {"presets", presets}});
  EXPECT_EQ(started["print_head_reroutes"],
            (json::array({{{"key", "support_filament_index"}, {"from_head", 1}}})))
      << started;
  end_job(started["job_id"]);
}

// The request's paths are checked before any job exists: an input that could hold a reader for
// ever, and an output that would replace the agent's own files (agent.db first of all) or, from
// an assistant, any existing file.
TEST_F(SliceFileArm, PathsThatCouldHangOrOverwriteAreRefusedBeforeAnyWork) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(store().activate_preset(PresetKind::Machine, uuid(testing::kMachineQidi)));
  // A folder beside the data folder, not inside it.
  const fs::path out = dir_.path().string() + "-outside";
  fs::remove_all(out);
  fs::create_directories(out);
  const RemovedWhenDone cleanup{out};
  const fs::path data = state_->paths.data_dir;
  ASSERT_EQ(::mkfifo((out / "fifo.stl").c_str(), 0600), 0);
  fs::create_directories(out / "folder.stl");
  fs::create_directory_symlink(data, out / "to-data");
  fs::create_symlink(data / "agent.db", out / "db.gcode");
  std::ofstream(out / "old.gcode") << "keep";
  const std::string db_before = base::read_file(state_->paths.db_file);
  const auto text = [](const fs::path& p) { return p.string(); };
  const std::string bad = "-32602 invalid params: ";
  using K = core::ClientKind;
  const struct {
    K kind;
    json params;
    std::string outcome;
  } refused[] = {
      {K::Ui,
       {{"input", text(out / "fifo.stl")}},
       bad + text(out / "fifo.stl") + ": not a regular file"},
      {K::Ui,
       {{"input", text(out / "folder.stl")}},
       bad + text(out / "folder.stl") + ": not a regular file"},
      {K::Mcp, {{"input", "/dev/zero"}}, bad + "/dev/zero: not a regular file"},
      {K::Ui,
       {{"input", "/m.stl"}, {"output", "cube.gcode"}},
       bad + "output must be an absolute file path: cube.gcode"},
      {K::Ui,
       {{"input", "/m.stl"}, {"output", text(out) + "/"}},
       bad + "output must be an absolute file path: " + text(out) + "/"},
      {K::Ui,
       {{"input", "/m.stl"}, {"output", text(data / "agent.db")}},
       bad + "output lies in the agent's data folder: " + text(data / "agent.db")},
      {K::Ui,
       {{"input", "/m.stl"}, {"output", text(out / "to-data" / "new.gcode")}},
       bad + "output lies in the agent's data folder: " + text(out / "to-data" / "new.gcode")},
      {K::Ui,
       {{"input", "/m.stl"}, {"output", text(out / "db.gcode")}},
       bad + "output lies in the agent's data folder: " + text(out / "db.gcode")},
      {K::Ui,
       {{"input", "/m.stl"}, {"output", text(out / "nowhere" / "a.gcode")}},
       bad + "output: resolving " + text(out / "nowhere") + ": No such file or directory"},
      {K::Mcp,
       {{"input", "/m.stl"}, {"output", text(out / "old.gcode")}},
       bad + "output names an existing file: " + text(out / "old.gcode")},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(outcome(call_as(r.kind, "agent.slice.file", r.params)), r.outcome) << r.params;
  }
  {
    std::lock_guard lock(runner_->m);
    EXPECT_FALSE(runner_->pending) << "a refused request started a job";
  }
  EXPECT_EQ(base::read_file(state_->paths.db_file), db_before);

  // The person at the window may replace a file of their own; an assistant may write a new one.
  for (const auto& [kind, name] : {std::pair{K::Ui, "old.gcode"}, std::pair{K::Mcp, "new.gcode"}}) {
    auto started =
        call_as(kind, "agent.slice.file", {{"input", "/m.stl"}, {"output", text(out / name)}});
    ASSERT_TRUE(started) << started.error().message();
    end_job((*started)["job_id"]);
  }
}

// However the output names the model (itself, another spelling, a link, a hard link), writing the
// G-code there would destroy the model: refused for every kind of caller, before any job.
TEST_F(SliceFileArm, OutputThatIsTheInputModelIsRefusedForEveryCaller) {
  namespace fs = std::filesystem;
  const fs::path out = dir_.path().string() + "-model";
  fs::remove_all(out);
  fs::create_directories(out / "sub");
  const RemovedWhenDone cleanup{out};
  const fs::path model = out / "model.stl";
  const std::string bytes = "solid m\nendsolid m\n";
  std::ofstream(model) << bytes;
  fs::create_symlink(model, out / "link.gcode");
  fs::create_hard_link(model, out / "hard.gcode");
  const std::string outputs[] = {model.string(), (out / "sub" / ".." / "model.stl").string(),
                                 (out / "link.gcode").string(), (out / "hard.gcode").string()};
  using K = core::ClientKind;
  for (const K kind : {K::Ui, K::Mcp, K::Other}) {
    for (const auto& output : outputs) {
      EXPECT_EQ(outcome(call_as(kind, "agent.slice.file",
                                {{"input", model.string()}, {"output", output}})),
                "-32602 invalid params: output names the input file: " + output)
          << output;
    }
  }
  {
    std::lock_guard lock(runner_->m);
    EXPECT_FALSE(runner_->pending) << "a refused request started a job";
  }
  EXPECT_EQ(base::read_file(model), bytes);
}

}  // namespace
}  // namespace dispatch::slice_jobs
