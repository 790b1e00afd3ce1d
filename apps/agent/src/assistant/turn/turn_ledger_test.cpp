// Turns that build, measure and look at parts: the closing checks against the ledger, the
// pictures that count as seen, and the questions of a cycle.
#include <gtest/gtest.h>

#include "assistant/turn/turn_testing.hpp"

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
  return json{
      {"part_ref", "a"},
      {"size_mm", {x, 10, 5}},
      {"manifold", true},
      {"max_overhang_deg", 30},
      {"fits_bed", true},
      {"per_part", {{{"object_id", "o1"}, {"bodies", 1}, {"skipped_op_ids", json::array()}}}}};
}

class TurnLedgerTest : public TurnTest {
 protected:
  // The default x is exactly 20 + 0.5, the upper edge of kBuild's tolerance, so a turn that
  // finishes with it also shows that the bound is inclusive. The scene request has no entry in the
  // table and falls back to ScriptedWindow's empty scene.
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
    // Stays null when no message matches, so a comparison fails with "null" in its output instead
    // of the helper throwing.
    json found;
    // No break on a match: call ids start again in each scripted reply, so one request can hold
    // several answers under the same id, and the last one is the newest.
    for (const auto& m : messages) {
      if (m["role"] == "tool" && m["tool_call_id"] == id)
        found = *record::parse(m["content"].get<std::string>());
    }
    return found;
  }
};

TEST_F(TurnLedgerTest, BuildVerifyFinish) {
  // Reply 1 builds, reply 2 finishes too early and is refused, reply 3 measures, views and
  // finishes at once and is refused again, and reply 4 finishes after the picture has gone out
  // with the fourth request.
  script({tool_reply({{"build_part", kBuild}}), tool_reply({{"finish", kFinish}}),
          tool_reply({{"measure_part", kView}, {"view_part", kView}, {"finish", kFinish}}),
          tool_reply({{"finish", kFinish}})});
  auto w = window("t1");
  // run takes the window as a std::function by value; std::ref keeps the recorded calls in this w,
  // where the checks below read them.
  auto events = run(send("t1", "сделай деталь"), std::ref(w));
  // The build goes to the window as the model wrote it; the step shows what it asks for.
  ASSERT_GE(w.seen.size(), 2u);
  // Index 0 is the scene request that opens the turn, both here and in events.
  EXPECT_EQ(w.seen[1].name, "window.build_part");
  EXPECT_EQ(w.seen[1].args, *record::parse(kBuild));
  const auto& step = std::get<ev::Step>(events[1].body);
  EXPECT_EQ(step.label, "build_part");
  // Only the dimensions of the spec appear, not the ref or the plan; the keys come out sorted
  // because nlohmann::json keeps its objects in an ordered map.
  EXPECT_EQ(record::to_compact(*step.detail),
            R"({"dimensions":[{"name":"x_mm","tolerance_mm":0.5,"value":20}]})");

  // sent[i] holds the messages of model request i + 1, so the answer to reply 2 is first found in
  // sent[2].
  auto sent = request_messages_sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(
      record::to_compact(tool_result(sent[2], "c1")),
      R"({"error":"finish refused","failures":["part a was not measured after its last build; call measure_part with this part_ref","part a was not looked at after its last build; call view_part or section_part with this part_ref and look at the picture before you call finish"]})");
  // Measured and looked at in one reply: the picture has not been shown to the model yet.
  EXPECT_EQ(record::to_compact(tool_result(sent[3], "c2")), R"({"view":"iso"})");
  // The second refusal of the turn adds a note that the first did not have. The measurement is no
  // longer among the failures, as reply 3 measured the part before it called finish.
  EXPECT_EQ(
      record::to_compact(tool_result(sent[3], "c3")),
      R"({"error":"finish refused","failures":["part a: you have not seen the picture yet; look at the picture first, then call finish in a later reply"],"note":"the next refusal ends the turn and marks the part unverified; if you cannot fix this now, say plainly in the summary what failed"})");
  // The tool answer above kept only the view name; the picture itself travels in a user message
  // after the tool answers, with a caption that ties it to its call.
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
  // The last scripted reply repeats, so requests 3, 4 and 5 all get finish; the third refusal ends
  // the turn, which gives the 5 requests counted below.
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
  // The size is 20.5 and passes, so the unseen picture is the one reason left; the repeated finish
  // is refused until the turn ends unverified.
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
          tool_reply({{"measure_part", kView},
                      {"view_part", kView},
                      {"build_part", R"({"part_ref":"a","plan":{"steps":[1]}})"},
                      {"measure_part", kView}}),
          tool_reply({{"finish", kFinish}})});
  // The rebuild's arguments carry no spec, and the part is measured again after it, so the view
  // taken before the rebuild is the single check left to fail.
  auto w = window("t1");
  auto events = run(send("t1", "x"), std::ref(w));
  const auto& done = std::get<ev::Finished>(events.back().body);
  EXPECT_TRUE(done.unverified);
  EXPECT_EQ(done.unverified_reasons,
            (std::vector<std::string>{"part a was not looked at after its last build; call "
                                      "view_part or section_part with this part_ref and look at "
                                      "the picture before you call finish"}));
}

// A window that builds, measures and pictures whichever part it is asked for; each part's
// picture is its own.
ScriptedWindow parts_window(std::shared_ptr<hub::AssistantHub> hub, std::string turn_id) {
  ScriptedWindow w{std::move(hub), std::move(turn_id), {}, {}};
  w.answers["window.build_part"] = [](const json& args) -> ToolAnswer {
    const std::string ref = args["part_ref"];
    return json{{"part_ref", ref},
                {"object_ids", {"o-" + ref}},
                {"rejected_steps", json::array()},
                {"failed_steps", json::array()}};
  };
  w.answers["window.measure_part"] = [](const json& args) -> ToolAnswer {
    json m = measured(20);
    m["part_ref"] = args["part_ref"];
    m["per_part"][0]["object_id"] = "o-" + args["part_ref"].get<std::string>();
    return m;
  };
  w.answers["window.view_part"] = [](const json& args) -> ToolAnswer {
    return json{{"png_base64", "cGFydC0" + args["part_ref"].get<std::string>() + "=="}};
  };
  return w;
}

// The picture of part a is taken in the reply that ends the turn; the cycle's next turn carries
// it to the model in its history, and that counts as seeing it.
TEST_F(TurnLedgerTest, APictureThatGoesOutInTheNextTurnsHistoryIsSeen) {
  const std::string ask = R"({"question":"Так подходит?","options":["да","нет"],"topic":"fit"})";
  // No spec, so finish has no dimension to compare with the fixed 20 mm measurement.
  const std::string plain = R"({"part_ref":"a","plan":{"steps":[]}})";
  const std::string variant =
      R"({"part_ref":"%","plan":{"steps":[]},"variant":{"group":"G","name":"%","idea":"i"}})";
  auto variant_of = [&](const std::string& ref) {
    std::string v = variant;
    // Both placeholders take the ref: variant_of("b") gives part_ref b and name b. The loop ends
    // because the refs hold no '%' themselves.
    for (auto at = v.find('%'); at != std::string::npos; at = v.find('%')) v.replace(at, 1, ref);
    return v;
  };
  // Each case scripts a first turn whose last reply both takes part a's picture and ends the turn,
  // so no request of that turn can carry the picture.
  struct Case {
    const char* name;
    std::vector<support::TestHttpScript> first;
  } cases[] = {
      {"ask_user",
       {tool_reply({{"build_part", plain}}),
        tool_reply({{"measure_part", kView}, {"view_part", kView}, {"ask_user", ask}})}},
      // show_variants only takes members the model has seen, so the unseen part is a plain one.
      {"show_variants",
       {tool_reply({{"build_part", plain},
                    {"build_part", variant_of("b")},
                    {"build_part", variant_of("c")}}),
        tool_reply({{"measure_part", kView},
                    {"measure_part", R"({"part_ref":"b"})"},
                    {"measure_part", R"({"part_ref":"c"})"},
                    {"view_part", R"({"part_ref":"b"})"},
                    {"view_part", R"({"part_ref":"c"})"}}),
        tool_reply({{"view_part", kView}, {"show_variants", R"({"group":"G"})"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own turn ids, so the second one does not join the cycle of the first and
    // find its parts there.
    const std::string first_id = std::string("first-") + c.name;
    const std::string second_id = std::string("second-") + c.name;
    script(c.first);
    auto w1 = parts_window(hub_, first_id);
    auto first = run(send(first_id, "сделай"), std::ref(w1));
    std::vector<json> history;
    if (const auto* q = std::get_if<ev::Question>(&first.back().body)) {
      history = q->messages;
    } else if (const auto* v = std::get_if<ev::Variants>(&first.back().body)) {
      history = v->messages;
    } else {
      ADD_FAILURE() << "the first turn neither asked nor offered variants";
      continue;
    }

    script({tool_reply({{"finish", kFinish}})});
    const std::size_t before = model_requests().size();
    auto next = send(second_id, "да");
    // The cycle id joins this turn to the first one, and the history brings the picture along; w2
    // is not asked to build or view anything again.
    next.cycle_id = first_id;
    next.history = history;
    auto w2 = parts_window(hub_, second_id);
    auto second = run(std::move(next), std::ref(w2));
    const auto* done = std::get_if<ev::Finished>(&second.back().body);
    ASSERT_NE(done, nullptr);
    EXPECT_FALSE(done->unverified) << ::testing::PrintToString(done->unverified_reasons);
    // One request carried the picture from the history, and its reply finished the turn.
    EXPECT_EQ(model_requests().size(), before + 1);
  }
}

// Only a picture of the part's current build counts: here the history brings back the picture of
// the first build (it went out in the first turn) but not that of the rebuild.
TEST_F(TurnLedgerTest, AnOlderBuildsPictureInTheHistoryDoesNotCount) {
  const std::string ask = R"({"question":"Так подходит?","options":["да","нет"],"topic":"fit"})";
  // The first picture goes out with request 3. The second is taken in the reply that asks the
  // question, so it reaches the next turn only through the messages handed back with that
  // question.
  script({tool_reply({{"build_part", kBuild}}),
          tool_reply({{"measure_part", kView}, {"view_part", kView}}),
          tool_reply({{"build_part", R"({"part_ref":"a","plan":{"steps":[1]}})"},
                      {"measure_part", kView},
                      {"view_part", kView},
                      {"ask_user", ask}})});
  auto w1 = window("t1");
  int views = 0;
  // The counter gives each view its own picture, ending in 1 for the first build and in 2 for the
  // rebuild, so the filter below can tell them apart.
  w1.answers["window.view_part"] = [&views](const json&) -> ToolAnswer {
    return json{{"png_base64", "dmlldy" + std::to_string(++views)}};
  };
  auto first = run(send("t1", "x"), std::ref(w1));
  const auto* q = std::get_if<ev::Question>(&first.back().body);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(views, 2);
  std::vector<json> history;
  for (const auto& m : q->messages) {
    if (record::to_compact(m).find("dmlldy2") == std::string::npos) history.push_back(m);
  }
  // Exactly one message must have gone; had none matched, the second turn would carry the
  // rebuild's picture and the test would prove nothing.
  ASSERT_EQ(history.size() + 1, q->messages.size());

  script({tool_reply({{"finish", kFinish}})});
  auto next = send("t2", "да");
  next.cycle_id = "t1";
  next.history = std::move(history);
  auto w2 = window("t2");
  auto second = run(std::move(next), std::ref(w2));
  const auto& done = std::get<ev::Finished>(second.back().body);
  EXPECT_TRUE(done.unverified);
  // The reason speaks of a picture not seen, not of a part not looked at: the rebuild's view is
  // still on record in this turn, and only its picture is missing.
  EXPECT_EQ(done.unverified_reasons,
            (std::vector<std::string>{"part a: you have not seen the picture yet; look at the "
                                      "picture first, then call finish in a later reply"}));
}

TEST_F(TurnLedgerTest, QuestionsOfACycle) {
  const std::string ask =
      R"({"question":"Какой размер?","options":["20","30"],"mark":1,"topic":"size"})";
  script({tool_reply({{"ask_user", ask}})});
  auto first = run(send("t1", "x"));
  const auto& q = std::get<ev::Question>(first.back().body);
  EXPECT_EQ(q.cycle_id, "t1");

  // The size topic was answered in the first turn, and "already asked" is reported for it although
  // the limit is used up as well. The colour question is marked and goes over the limit, because
  // the first turn's question took the one allowed.
  script({tool_reply({{"ask_user", ask},
                      {"ask_user", R"({"question":"Цвет?","mark":true,"topic":"color"})"},
                      {"finish", kFinish}},
                     R"({"finish_reason":"tool_calls","limits":{"marked_questions":1}})")});
  auto second_params = send("t2", "20");
  second_params.cycle_id = "t1";
  // The service allows one marked question: the second topic is over the limit.
  auto second = run(std::move(second_params));
  const auto& done = std::get<ev::Finished>(second.back().body);
  // The three calls are answered in order at the end of the messages, so counting back from n
  // reaches size, colour and finish.
  const auto n = done.messages.size();
  EXPECT_EQ(
      done.messages[n - 3]["content"],
      R"({"error":"already asked","note":"человек уже ответил в разговоре, возьми его ответ и не спрашивай снова"})");
  EXPECT_EQ(done.messages[n - 2]["content"],
            R"({"error":"question limit","note":"реши сам и назови в finish"})");
  EXPECT_EQ(done.messages[n - 1]["content"], R"({"status":"done"})");
}

}  // namespace
}  // namespace assistant::turn
