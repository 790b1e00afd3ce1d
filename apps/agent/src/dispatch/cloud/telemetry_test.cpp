/*
 * Calls the telemetry methods by name through the shared fixture and checks their replies, their
 * error texts and what they leave on disk.
 */
#include "dispatch/cloud/telemetry.hpp"

#include <fstream>

#include "base/read_file.hpp"
#include "core/prefs.hpp"
#include "dispatch/arms_testing.hpp"

namespace dispatch::cloud {
namespace {

using nlohmann::json;
using testing::outcome;

class TelemetryArms : public testing::ArmsTest {};

TEST_F(TelemetryArms, OptInTakesExactLevelNames) {
  // The capital F alone causes the refusal, and the message repeats the level as given.
  EXPECT_EQ(outcome(call("agent.lumen.telemetry.opt_in", {{"level", "Frames"}})),
            "-32602 invalid params: unknown opt-in level: Frames "
            "(expected off/anonymous/frames/geometry)");
  EXPECT_EQ(outcome(call("agent.lumen.telemetry.opt_in", json::object())),
            "-32602 invalid params: missing field `level`");
  EXPECT_EQ(ok("agent.lumen.telemetry.opt_in", {{"level", "frames"}}),
            json({{"opt_in_level", "frames"}}));
  // Parsing the file again shows that the level reached the disk and not only the state in memory.
  EXPECT_EQ(prefs::parse(base::read_file(state_->paths.prefs_file))->telemetry_opt_in,
            prefs::OptInLevel::Frames);
  EXPECT_EQ(ok("agent.lumen.telemetry.get_status")["opt_in_level"], "frames");
}

TEST_F(TelemetryArms, UploadPendingReportsAndUploadsNothing) {
  std::filesystem::create_directories(state_->outbox_dir);
  std::ofstream(state_->outbox_dir / "a.payload.json") << "xyz";
  // The extra member shows that unknown params do not fail the call.
  json reply = ok("agent.lumen.telemetry.upload_pending", {{"ignored", true}});
  EXPECT_EQ(reply["uploaded"], 0);
  EXPECT_EQ(reply["upload_endpoint_configured"], false);
  EXPECT_EQ(reply["outbox"]["count"], 1);
  // The reported id is the file name without ".payload.json".
  EXPECT_EQ(reply["outbox"]["recent_ids"], json::array({"a"}));
  EXPECT_TRUE(std::filesystem::exists(state_->outbox_dir / "a.payload.json"));
}

}  // namespace
}  // namespace dispatch::cloud
