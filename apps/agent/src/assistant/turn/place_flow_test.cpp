// place_parts against a scripted window: the import request, the orientations worked out on a
// real pool from the fixture meshes, the place request and the result.
#include <fstream>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "assistant/turn/fake_window_caller_testing.hpp"
#include "assistant/turn/place.hpp"
#include "core/db_testing.hpp"
#include "model_intake/mesh.hpp"
#include "model_intake/stl_read.hpp"
#include "record/json.hpp"

namespace {

namespace pl = assistant::turn::place;
using assistant::turn::execute::MessagePart;
using assistant::turn::execute::ToolCancelled;
using assistant::turn::execute::ToolOutcome;
using assistant::turn::execute::ToolResult;
using assistant::turn::testing::run_flow;
using assistant::turn::testing::ScriptedWindow;
using assistant::window::WindowMethod;
using nlohmann::json;
using requests::Orientation;
using requests::PartRequest;

const std::string kBox = std::string(ASSISTANT_TESTDATA) + "/tilted_box.stl";

// Runs the real flow with a real pool; only the window is scripted. Each test sets the answers
// with script, runs place, then looks at the recorded calls, the outcome and the captured log.
class PlaceFlow : public ::testing::Test {
 protected:
  // The flow refers to requests and parts by reference. They are parameters here, so they live
  // until run_flow has returned.
  ToolOutcome place(std::vector<PartRequest> requests, std::vector<MessagePart> parts) {
    pl::PlaceEnv env{window_.caller(), &pool_, cancel_};
    auto flow = pl::place_parts(requests, parts, std::move(env));
    return run_flow(std::move(flow));
  }
  void script(std::initializer_list<ScriptedWindow::Step> steps) {
    // Replaces the steps of an earlier script, so one test can run several flows in a row. The
    // recorded calls are not cleared.
    window_.script.assign(steps.begin(), steps.end());
  }
  static std::string error_of(const ToolOutcome& o) {
    // std::get throws on a cancelled outcome, so a test expecting an error text cannot pass on a
    // cancel.
    const auto& r = std::get<ToolResult>(o);
    EXPECT_FALSE(r.ok);
    return r.value.at("error").get<std::string>();
  }

  boost::asio::thread_pool pool_{1};
  std::pair<assistant::CancelSender, assistant::CancelReceiver> signal_ =
      assistant::CancelSender::make();
  // Copied from signal_, so it must be declared after it: members are initialised in declaration
  // order.
  assistant::CancelReceiver cancel_ = signal_.second;
  ScriptedWindow window_;
  db::testing::LogCapture logs_;
};

TEST_F(PlaceFlow, CopiesOfAnAutoPartGetTheLibrarysAnglesAndOnlyThisCallsObjectsAreListed) {
  // Each step pairs an answer with a hook, empty here. Two copies of p1 come back as o1 and o2,
  // while the placement answer also lists o9, which this import did not create.
  script(
      {{ScriptedWindow::answered(json::parse(
            R"({"objects":[{"part_id":"p1","object_id":"o1","mesh_path":")" + kBox +
            R"("},{"part_id":"p1","object_id":"o2","mesh_path":")" + kBox + R"("}],"failed":[]})")),
        {}},
       {ScriptedWindow::answered(
            json::parse(R"({"objects":[{"object_id":"o1","name":"tilted_box","size_mm":[20,10,5]},)"
                        R"({"object_id":"o9","name":"old","size_mm":[1,1,1]}],"fits":true})")),
        {}}});
  const auto outcome =
      place({PartRequest{"p1", 2, Orientation::Auto}}, {{"p1", "tilted_box", kBox}});
  // ASSERT, because the checks below index into calls.
  ASSERT_EQ(window_.calls.size(), 2u);
  EXPECT_EQ(window_.calls[0].first, WindowMethod::ImportParts);
  EXPECT_EQ(
      record::to_compact(window_.calls[0].second),
      R"({"items":[{"copies":2,"name":"tilted_box","part_id":"p1","path":")" + kBox + R"("}]})");

  // The expected angles are computed from the same fixture with the same limits instead of being
  // written out. The test thus checks that the flow passes them on, not which angles the search
  // prefers.
  auto mesh = model_intake::stl_read::read_stl(kBox, pl::kMeshTriangleLimit);
  ASSERT_TRUE(mesh);
  const auto best = model_intake::suggest_orientation(*mesh, 45.0, 0.3);
  // If the fixture gained nothing from turning, the flow would send no orientations and the
  // comparison below would not apply.
  ASSERT_TRUE(best.improves);
  const json angles = json::array({best.rotation[0], best.rotation[1], best.rotation[2]});
  EXPECT_EQ(window_.calls[1].first, WindowMethod::Place);
  // Both copies carry the same angles, each under its own object id.
  EXPECT_EQ(
      window_.calls[1].second,
      (json{{"arrange", true},
            {"orientations", json::array({json{{"euler_deg", angles}, {"object_id", "o1"}},
                                          json{{"euler_deg", angles}, {"object_id", "o2"}}})}}));

  const auto& result = std::get<ToolResult>(outcome);
  EXPECT_TRUE(result.ok);
  // o9 is dropped, o2 is absent because the placement answer did not list it, and no "failed" key
  // appears since the import reported no failures.
  EXPECT_EQ(record::to_compact(result.value),
            R"({"all_fit":true,"objects":[{"name":"tilted_box","object_id":"o1","part_id":"p1",)"
            R"("size_mm":[20,10,5]}]})");
}

TEST_F(PlaceFlow, AnUnreadableMeshIsPlacedAsIsWithOneWarningPerPart) {
  db::testing::TempDir dir;
  const auto notes = (dir.path() / "notes.stl").string();
  // A regular file with plain text in it gets past the file type check and fails in the mesh
  // reader itself.
  std::ofstream(notes) << "plain text, no mesh\n";
  // o1 and o2 share the unreadable mesh, o3 belongs to a part asked only as it is, and o4 has no
  // mesh path. p3 stands for a failed import beside successful ones.
  script(
      {{ScriptedWindow::answered(json::parse(
            R"({"objects":[{"part_id":"p1","object_id":"o1","mesh_path":")" + notes +
            R"("},{"part_id":"p1","object_id":"o2","mesh_path":")" + notes +
            R"("},{"part_id":"p2","object_id":"o3","mesh_path":")" + kBox +
            R"("},{"part_id":"p1","object_id":"o4"}],"failed":[{"part_id":"p3","error":"bad"}]})")),
        {}},
       {ScriptedWindow::answered(json::parse(R"({"objects":[],"fits":false})")), {}}});
  // p1 is asked both as it is and auto: every object of it is looked at; p2 only as it is.
  const auto outcome =
      place({PartRequest{"p1", 1, Orientation::AsIs}, PartRequest{"p1", 1, Orientation::Auto},
             PartRequest{"p2", 1, Orientation::AsIs}},
            {{"p1", "notes", notes}, {"p2", "box", kBox}});
  ASSERT_EQ(window_.calls.size(), 2u);
  EXPECT_EQ(record::to_compact(window_.calls[1].second), R"({"arrange":true,"orientations":[]})");
  // One warning for two objects shows that the empty search result was cached for p1.
  EXPECT_EQ(logs_.with_message("assistant: mesh unreadable, part placed as is").size(), 1u);
  // The failure of p3 reaches the result although the tool itself succeeded.
  EXPECT_EQ(record::to_compact(std::get<ToolResult>(outcome).value),
            R"({"all_fit":false,"failed":[{"error":"bad","part_id":"p3"}],"objects":[]})");
}

TEST_F(PlaceFlow, RefusalsAndFailuresAreErrorResults) {
  // Nothing is sent for too many copies or a part the message does not have.
  EXPECT_EQ(error_of(place({PartRequest{"p1", 50}, PartRequest{"p1", 30}, PartRequest{"p1", 21}},
                           {{"p1", "a", kBox}})),
            "place_parts: at most 100 objects per call (copies summed), got 101; place the rest "
            "with another call");
  EXPECT_EQ(error_of(place({PartRequest{"p1", 1}}, {})),
            R"(place_parts: unknown part_id "p1"; this message has no attached parts (only parts )"
            R"(from the Attachments of the current message can be placed))");
  // Checked before any script is set: had either refusal come after the import request, a call
  // would be recorded here.
  EXPECT_TRUE(window_.calls.empty());

  // The import call itself succeeds but brings no object, so the reason given for the part becomes
  // the error.
  script({{ScriptedWindow::answered(
               json::parse(R"({"objects":[],"failed":[{"part_id":"p1","error":"bad mesh"}]})")),
           {}}});
  EXPECT_EQ(error_of(place({PartRequest{"p1", 1}}, {{"p1", "a", kBox}})),
            "no part was imported: p1: bad mesh");
  // An object where a list belongs is an unreadable answer, reported under the method's name.
  script({{ScriptedWindow::answered(json::parse(R"({"objects":{},"failed":[]})")), {}}});
  EXPECT_EQ(error_of(place({PartRequest{"p1", 1}}, {{"p1", "a", kBox}})),
            "unexpected answer from window.import_parts: invalid type: map, expected a sequence");
  // The text of a failed window call passes through unchanged.
  script({{ScriptedWindow::failed("window call timed out"), {}}});
  EXPECT_EQ(error_of(place({PartRequest{"p1", 1}}, {{"p1", "a", kBox}})), "window call timed out");
  // The object has no mesh path, so no search runs and the flow goes straight to the place call,
  // whose answer lacks fits.
  script({{ScriptedWindow::answered(
               json::parse(R"({"objects":[{"part_id":"p1","object_id":"o1"}],"failed":[]})")),
           {}},
          {ScriptedWindow::answered(json::parse(R"({"objects":[]})")), {}}});
  EXPECT_EQ(error_of(place({PartRequest{"p1", 1}}, {{"p1", "a", kBox}})),
            "unexpected answer from window.place: missing field `fits`");
}

TEST_F(PlaceFlow, ACancelWhileTheMeshIsSearchedEndsTheToolBeforeThePlaceCall) {
  // The hook on the import step cancels the turn. The script holds no second step, and the single
  // recorded call shows that no place request went out.
  script({{ScriptedWindow::answered(
               json::parse(R"({"objects":[{"part_id":"p1","object_id":"o1","mesh_path":")" + kBox +
                           R"("}],"failed":[]})")),
           [this] { signal_.first.cancel(); }}});
  const auto outcome = place({PartRequest{"p1", 1}}, {{"p1", "a", kBox}});
  EXPECT_TRUE(std::holds_alternative<ToolCancelled>(outcome));
  EXPECT_EQ(window_.calls.size(), 1u);
}

}  // namespace
