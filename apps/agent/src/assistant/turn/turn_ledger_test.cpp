// Turns that build, measure and look at parts: the closing checks against the ledger, the
// pictures that count as seen, and the questions of a cycle.
#include <gtest/gtest.h>

#include "assistant/turn/turn_fixture.hpp"

namespace assistant::turn {
namespace {

namespace ev = core::assistant_event;
using json = nlohmann::json;
using support::FakeNimbusWay;

const std::string kBuild =
    R"({"part_ref":"a","plan":{"steps":[]},"spec":{"dimensions":[{"name":"x_mm","value":20,"tolerance_mm":0.5}]}})";
const std::string kFinish = R"({"summary":"готово"})";
const std::string kView = R"({"part_ref":"a"})";

json measured(double x) {
  return json{{"part_ref", "a"},
              {"size_mm", {x, 10, 5}},
              {"manifold", true},
              {"max_overhang_deg", 30},
              {"fits_bed", true},
              {"per_part", {{{"object_id", "o1"}, {"bodies", 1}, {"skipped_op_ids", json::array()}}}}};
}

class TurnLedgerTest : public TurnTest {
 protected:
  ScriptedWindow window(std::string turn_id, double x = 20.5) {
    ScriptedWindow w{hub_, std::move(turn_id), {}, {}};
    w.answers["window.build_part"] = [](const json&) -> ToolAnswer {
      return json{{"part_ref", "a"},
                  {"object_ids", {"o1"}},
                  {"rejected_steps", json::array()},
                  {"failed_steps", json::array()}};
    };
    w.answers["window.measure_part"] = [x](const json&) -> ToolAnswer { return measured(x); };
    w.answers["window.view_part"] = [](const json&) -> ToolAnswer {
      return json{{"png_base64", "iVBORw0KGgo="}, {"view", "iso"}};
    };
    return w;
  }
  // The content of the tool message that answered call `id` in the request's messages.
  static json tool_result(const json& messages, const std::string& id) {
    json found;
    for (const auto& m : messages) {
      if (m["role"] == "tool" && m["tool_call_id"] == id) found = *record::parse(m["content"].get<std::string>());
    }
    return found;
  }
};

TEST_F(TurnLedgerTest, BuildVerifyFinish) {
  script({tool_reply({{"build_part", kBuild}}), tool_reply({{"finish", kFinish}}),
          tool_reply({{"measure_part", kView}, {"view_part", kView}, {"finish", kFinish}}),
          tool_reply({{"finish", kFinish}})});
  auto w = window("t1");
  auto events = run(send("t1", "сделай деталь"), std::ref(w));
  // The build goes to the window as the model wrote it; the step shows what it asks for.
  ASSERT_GE(w.seen.size(), 2u);
  EXPECT_EQ(w.seen[1].name, "window.build_part");
  EXPECT_EQ(w.seen[1].args, *record::parse(kBuild));
  const auto& step = std::get<ev::Step>(events[1].body);
  EXPECT_EQ(step.label, "build_part");
  EXPECT_EQ(record::to_compact(*step.detail),
            R"({"dimensions":[{"name":"x_mm","tolerance_mm":0.5,"value":20}]})");

  auto sent = request_messages_sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(record::to_compact(tool_result(sent[2], "c1")),
            R"({"error":"finish refused","failures":["part a was not measured after its last build; call measure_part with this part_ref","part a was not looked at after its last build; call view_part or section_part with this part_ref and look at the picture before you call finish"]})");
  // Measured and looked at in one reply: the picture has not been shown to the model yet.
  EXPECT_EQ(record::to_compact(tool_result(sent[3], "c2")), R"({"view":"iso"})");
  EXPECT_EQ(record::to_compact(tool_result(sent[3], "c3")),
            R"({"error":"finish refused","failures":["part a: you have not seen the picture yet; look at the picture first, then call finish in a later reply"],"note":"the next refusal ends the turn and marks the part unverified; if you cannot fix this now, say plainly in the summary what failed"})");
  const json& pictures = sent[3].back();
  EXPECT_EQ(pictures["role"], "user");
  EXPECT_EQ(pictures["content"][1]["text"], "view_part part_ref=a view=iso");
  EXPECT_EQ(pictures["content"][2]["image_url"]["url"], "data:image/png;base64,iVBORw0KGgo=");

  const auto& done = std::get<ev::Finished>(events.back().body);
  EXPECT_FALSE(done.unverified);
  EXPECT_EQ(done.summary, "готово");
  EXPECT_TRUE(done.unverified_reasons.empty());
}

TEST_F(TurnLedgerTest, AWrongSizeEndsUnverifiedOnTheThirdRefusal) {
  script({tool_reply({{"build_part", kBuild}}),
          tool_reply({{"measure_part", kView}, {"view_part", kView}}),
          tool_reply({{"finish", kFinish}})});
  auto w = window("t1", 20.51);
  auto events = run(send("t1", "x"), std::ref(w));
  EXPECT_EQ(model_requests().size(), 5u);
  const auto& done = std::get<ev::Finished>(events.back().body);
  EXPECT_TRUE(done.unverified);
  EXPECT_EQ(done.unverified_reasons,
            (std::vector<std::string>{
                "part a measures 20.51 mm on x_mm, the spec says 20 ± 0.5 mm; correct the plan "
                "and build the part again"}));
}

TEST_F(TurnLedgerTest, APicturePrunedFromTheRequestIsNotSeen) {
  script({tool_reply({{"build_part", kBuild}}),
          tool_reply({{"measure_part", kView}, {"view_part", kView}}),
          tool_reply({{"finish", kFinish}})});
  auto params = send("t1", "по фото");
  for (int i = 0; i < 4; ++i) {
    requests::Attachment a;
    a.variant = requests::Attachment::Image{"image/png", "AAAA"};
    params.attachments.push_back(a);
  }
  auto w = window("t1");
  auto events = run(std::move(params), std::ref(w));
  // The person's four pictures fill the request; the part's picture never reached the model.
  const auto& done = std::get<ev::Finished>(events.back().body);
  EXPECT_TRUE(done.unverified);
  EXPECT_EQ(done.unverified_reasons,
            (std::vector<std::string>{"part a: you have not seen the picture yet; look at the "
                                      "picture first, then call finish in a later reply"}));
}

TEST_F(TurnLedgerTest, AStalePictureDoesNotCountForTheRebuiltPart) {
  // The first picture goes out with the rebuild's reply; it shows the earlier build.
  script({tool_reply({{"build_part", kBuild}}),
          tool_reply({{"measure_part", kView}, {"view_part", kView},
                      {"build_part", R"({"part_ref":"a","plan":{"steps":[1]}})"},
                      {"measure_part", kView}}),
          tool_reply({{"finish", kFinish}})});
  auto w = window("t1");
  auto events = run(send("t1", "x"), std::ref(w));
  const auto& done = std::get<ev::Finished>(events.back().body);
  EXPECT_TRUE(done.unverified);
  EXPECT_EQ(done.unverified_reasons,
            (std::vector<std::string>{"part a was not looked at after its last build; call "
                                      "view_part or section_part with this part_ref and look at "
                                      "the picture before you call finish"}));
}

TEST_F(TurnLedgerTest, QuestionsOfACycle) {
  const std::string ask = R"({"question":"Какой размер?","options":["20","30"],"mark":1,"topic":"size"})";
  script({tool_reply({{"ask_user", ask}})});
  auto first = run(send("t1", "x"));
  const auto& q = std::get<ev::Question>(first.back().body);
  EXPECT_EQ(q.cycle_id, "t1");

  script({tool_reply({{"ask_user", ask},
                      {"ask_user", R"({"question":"Цвет?","mark":true,"topic":"color"})"},
                      {"finish", kFinish}},
                     R"({"finish_reason":"tool_calls","limits":{"marked_questions":1}})")});
  auto second_params = send("t2", "20");
  second_params.cycle_id = "t1";
  // The service allows one marked question: the second topic is over the limit.
  auto second = run(std::move(second_params));
  const auto& done = std::get<ev::Finished>(second.back().body);
  const auto n = done.messages.size();
  EXPECT_EQ(done.messages[n - 3]["content"],
            R"({"error":"already asked","note":"человек уже ответил в разговоре, возьми его ответ и не спрашивай снова"})");
  EXPECT_EQ(done.messages[n - 2]["content"],
            R"({"error":"question limit","note":"реши сам и назови в finish"})");
  EXPECT_EQ(done.messages[n - 1]["content"], R"({"status":"done"})");
}

}  // namespace
}  // namespace assistant::turn
