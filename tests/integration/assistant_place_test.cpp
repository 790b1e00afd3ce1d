// Placing an attached STL through the real agent: the chat attaches the file, the model (the
// NimbusWay fake) asks for two copies, the slicer window (a scripted "ui-win" client) imports
// and arranges them, and the model's next request shows what the tool gave back.
#include <gtest/gtest.h>

#include "cloud_testing.hpp"
#include "model_intake/mesh.hpp"
#include "model_intake/stl_read.hpp"
#include "support/fake_window.hpp"

namespace cloud_test::assistant_place_test {
namespace {

using support::FakeNimbusWay;
using support::FakeWindow;

const fs::path kTiltedBox =
    fs::path(AGENT_SOURCE_DIR) / "apps/agent/src/assistant/testdata/tilted_box.stl";

class AssistantPlace : public IdentityCloud {
 protected:
  void TearDown() override {
    window_.reset();
    IdentityCloud::TearDown();
  }

  // Signs in and runs one turn attaching the tilted box, in which the model places two copies of
  // it; the window imports them as o1 and o2 with `mesh_path` as their mesh, and its arrangement
  // lists o1 and an object o9 that this call did not import.
  void place_two_copies(const fs::path& mesh_path) {
    sign_in();
    window_ = std::make_unique<FakeWindow>(port_, token_);
    cloud_.script_turns({FakeNimbusWay::tool_calls_reply(
                             {{"place_parts", R"({"parts":[{"part_id":"p1","copies":2}]})"}}),
                         FakeNimbusWay::tool_calls_reply({{"finish", R"({"summary":"готово"})"}})});
    window_->on("window.import_parts", [mesh = mesh_path.string()](const json&) {
      return FakeWindow::ok(json{{"objects",
                                  {{{"part_id", "p1"}, {"object_id", "o1"}, {"mesh_path", mesh}},
                                   {{"part_id", "p1"}, {"object_id", "o2"}, {"mesh_path", mesh}}}},
                                 {"failed", json::array()}});
    });
    window_->on("window.place", [](const json&) {
      return FakeWindow::ok(
          json{{"objects",
                {{{"object_id", "o1"}, {"name", "tilted_box"}, {"size_mm", {20.5, 10.25, 5.75}}},
                 {{"object_id", "o9"}, {"name", "чужой"}, {"size_mm", {1.5, 1.5, 1.5}}}}},
               {"fits", true}});
    });
    Session chat(port_, token_, "ui-chat");
    chat.result("agent.assistant.send",
                json{{"turn_id", "t1"},
                     {"text", "поставь две"},
                     {"attachments", {{{"kind", "path"}, {"path", kTiltedBox.string()}}}}});
    const json final_event = window_->wait_final("t1");
    ASSERT_EQ(final_event.value("kind", ""), "finished") << final_event;
  }

  // The arguments of the window's requests of the method, in order.
  std::vector<json> requests_of(const std::string& method) const {
    std::vector<json> out;
    for (const auto& e : window_->events()) {
      if (e["kind"] == "tool_request" && e["name"] == method) out.push_back(e["args"]);
    }
    return out;
  }

  // The tool message the model read after its place_parts call.
  std::string place_tool_message() {
    auto sent = cloud_.requests_to("/v1/ai/assistant-turn");
    if (sent.size() != 2) return "model requests: " + std::to_string(sent.size());
    return json::parse(sent[1].body)["messages"].back()["content"].get<std::string>();
  }

  // The agent's log lines carrying the message.
  std::vector<json> agent_logs(const std::string& message) const {
    std::vector<json> out;
    std::istringstream in(agent_->stderr_text());
    std::string line;
    while (std::getline(in, line)) {
      const json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("fields") && j["fields"].value("message", "") == message) {
        out.push_back(j);
      }
    }
    return out;
  }

  static constexpr const char* kPlaceResult =
      R"({"all_fit":true,"objects":[{"name":"tilted_box","object_id":"o1","part_id":"p1",)"
      R"("size_mm":[20.5,10.25,5.75]}]})";

  std::unique_ptr<FakeWindow> window_;
};

TEST_F(AssistantPlace, AttachedStlIsImportedOrientedByItsMeshAndArranged) {
  // The orientation the mesh library finds for the file, worked out here on the same bytes.
  auto mesh = model_intake::stl_read::read_stl(kTiltedBox, 10'000'000);
  ASSERT_TRUE(mesh) << mesh.error().to_string();
  const auto best = model_intake::suggest_orientation(*mesh, 45.0, 0.3);
  ASSERT_TRUE(best.improves) << "the fixture is meant to lie badly as it is";

  ASSERT_NO_FATAL_FAILURE(place_two_copies(kTiltedBox));

  const auto imports = requests_of("window.import_parts");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0], (json{{"items",
                               {{{"part_id", "p1"},
                                 {"path", kTiltedBox.string()},
                                 {"name", "tilted_box"},
                                 {"copies", 2}}}}}));

  const auto places = requests_of("window.place");
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0]["arrange"], true);
  const json& orientations = places[0]["orientations"];
  ASSERT_EQ(orientations.size(), 2u) << places[0];
  for (std::size_t i = 0; i < orientations.size(); ++i) {
    EXPECT_EQ(orientations[i]["object_id"], "o" + std::to_string(i + 1));
    const json& angles = orientations[i]["euler_deg"];
    ASSERT_EQ(angles.size(), 3u) << orientations[i];
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_DOUBLE_EQ(angles[k].get<double>(), best.rotation[k]) << orientations[i];
    }
  }

  EXPECT_EQ(place_tool_message(), kPlaceResult);
  EXPECT_TRUE(agent_logs("assistant: mesh unreadable, part placed as is").empty());
}

TEST_F(AssistantPlace, UnreadableMeshPlacesThePartAsItIsWithOneWarning) {
  const fs::path notes = dir_.path() / "notes.txt";
  std::ofstream(notes) << "не сетка, а заметки\n";

  ASSERT_NO_FATAL_FAILURE(place_two_copies(notes));

  const auto places = requests_of("window.place");
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0], (json{{"arrange", true}, {"orientations", json::array()}}));
  EXPECT_EQ(place_tool_message(), kPlaceResult);

  // One warning for the part, not one per copy.
  const auto warnings = agent_logs("assistant: mesh unreadable, part placed as is");
  ASSERT_EQ(warnings.size(), 1u) << agent_->stderr_text();
  EXPECT_EQ(warnings[0].value("level", ""), "WARN") << warnings[0];
  EXPECT_EQ(warnings[0]["fields"].value("error", ""),
            notes.string() + ": parse: line 1: expected `solid`");
}

}  // namespace
}  // namespace cloud_test::assistant_place_test
