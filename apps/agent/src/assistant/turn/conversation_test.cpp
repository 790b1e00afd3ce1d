// Building the messages of a turn and repairing them for the interface.
#include "assistant/turn/conversation.hpp"

#include <gtest/gtest.h>

#include "record/json.hpp"

namespace assistant::turn {
namespace {

using json = nlohmann::json;

// Expected texts list keys alphabetically, whatever order a builder sets them in, because
// nlohmann::json keeps object members in a sorted map.
std::string compact(const json& v) { return record::to_compact(v); }

// The data goes in unencoded, so the same letters can be looked for after "base64," in the
// finished message.
requests::Attachment image(std::string data) {
  return requests::Attachment{requests::Attachment::Image{"image/jpeg", std::move(data)}};
}

// Without images the content is a plain string; with them it becomes an array of parts, with the
// note joined to the text by a blank line.
TEST(ConversationTest, UserMessageCarriesTheNoteAndImages) {
  EXPECT_EQ(compact(user_message("привет", {}, std::nullopt)),
            R"({"content":"привет","role":"user"})");
  // The link between the two images leaves no content part, and the images keep their order around
  // it.
  const std::vector<requests::Attachment> mixed{
      image("AAA"), requests::Attachment{requests::Attachment::Url{"https://x.example/a.stl"}},
      image("BBB")};
  EXPECT_EQ(
      compact(user_message("t", mixed, std::string("N"))),
      R"({"content":[{"text":"t\n\nN","type":"text"},)"
      R"({"image_url":{"url":"data:image/jpeg;base64,AAA"},"type":"image_url"},)"
      R"({"image_url":{"url":"data:image/jpeg;base64,BBB"},"type":"image_url"}],"role":"user"})");
}

TEST(ConversationTest, AssistantMessageAndArguments) {
  // Blank text with no calls yields no message at all, so callers must test the optional before
  // using it.
  EXPECT_FALSE(assistant_message("  \n", {}));
  EXPECT_EQ(compact(*assistant_message("Hello", {})), R"({"content":"Hello","role":"assistant"})");
  // Of the four argument texts, only c2 is a JSON object. Blank text, an array and a cut-off
  // object all turn into "{}", while the call keeps its id and name.
  const std::vector<ModelToolCall> calls{{"c1", "slice", "  \n"},
                                         {"c2", "finish", R"({"summary":"s"})"},
                                         {"c3", "x", "[1]"},
                                         {"c4", "x", R"({"a":)"}};
  // Blank text beside calls is written as null content, not as the blank string.
  EXPECT_EQ(
      compact(*assistant_message("  \n", calls)),
      R"({"content":null,"role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{}","name":"slice"},"id":"c1","type":"function"},)"
      R"({"function":{"arguments":"{\"summary\":\"s\"}","name":"finish"},"id":"c2","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"x"},"id":"c3","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"x"},"id":"c4","type":"function"}]})");
  // A history call whose arguments are an object, not a text, is copied unchanged.
  const json odd = *record::parse(
      R"({"role":"assistant","tool_calls":[{"function":{"arguments":{"a":1}}},{"function":{"arguments":"[]"}}]})");
  EXPECT_EQ(
      compact(sanitize_history_message(odd)),
      R"({"role":"assistant","tool_calls":[{"function":{"arguments":{"a":1}}},{"function":{"arguments":"{}"}}]})");
}

TEST(ConversationTest, RejectionRecordQuotesBrokenArguments) {
  // Nothing is quoted when the arguments are empty or already a JSON object, since the error alone
  // tells enough.
  EXPECT_EQ(compact(rejection_record("", "e")), R"({"error":"e"})");
  EXPECT_EQ(compact(rejection_record(R"({"a":1})", "e")), R"({"error":"e"})");
  // "[1]" parses but is no object, so it is quoted; being short, it appears whole as both start
  // and end.
  EXPECT_EQ(compact(rejection_record("[1]", "e")),
            R"({"arguments_end":"[1]","arguments_start":"[1]","error":"e"})");
  std::string long_text;
  // 700 two-byte letters followed by 300 one-byte ones: the start keeps 600 letters, which is 1200
  // bytes, so its limit counts characters and splits none. The end is exactly the run of 300 "b".
  for (int i = 0; i < 1000; ++i) long_text += (i < 700 ? "я" : "b");
  const json r = rejection_record(long_text, "e");
  EXPECT_EQ(r["arguments_start"], [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "я";
    return s;
  }());
  EXPECT_EQ(r["arguments_end"], std::string(300, 'b'));
}

TEST(ConversationTest, PicturesMessageKeepsTheLastFour) {
  EXPECT_FALSE(pictures_message({}));
  std::vector<Picture> six;
  for (int i = 1; i <= 6; ++i) six.push_back({std::to_string(i), "cap" + std::to_string(i)});
  const json m = *pictures_message(six);
  // Six pictures less the four kept gives the 2 in the text; pictures 1 and 2 are the ones
  // dropped.
  EXPECT_EQ(m["content"][0]["text"],
            "Pictures from the tool results above, each after its caption. Earlier pictures of "
            "this reply omitted: 2.");
  // One opening text plus a caption and an image for each of four pictures: 1 + 4 * 2 = 9.
  ASSERT_EQ(m["content"].size(), 9u);
  EXPECT_EQ(m["content"][1]["text"], "cap3");
  EXPECT_EQ(m["content"][2]["image_url"]["url"], "data:image/png;base64,3");
  // The appended count must not make the engine's own message pass for a person's.
  EXPECT_FALSE(is_person_message(m));
  six.resize(4);
  EXPECT_EQ((*pictures_message(six))["content"][0]["text"], kPicturesSentence);
}

TEST(ConversationTest, OnlyThePicturesAMessageCarriesAwaitTheirRequest) {
  Conversation c = start_conversation({});
  std::vector<Picture> pictures;
  for (int i = 0; i < 5; ++i) {
    pictures.push_back({"QQ" + std::to_string(i), "view", "p" + std::to_string(i), 1});
  }
  std::vector<PendingPicture> pending;
  add_pictures_message(c, pictures, pending);
  // An empty batch adds neither a message nor a pending entry, which the two sizes below confirm.
  add_pictures_message(c, {}, pending);
  ASSERT_EQ(c.messages.size(), 1u);
  // The first picture of the batch is left out of the message, so it can never be seen.
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[0].part_ref, "p1");
  // Each pending picture is found in the message by its text's length and hash.
  std::vector<std::string> carried;
  for_each_picture(c.messages[0], [&](const std::string& text) { carried.push_back(text); });
  ASSERT_EQ(carried.size(), 4u);
  // The length and hash cover the whole data URL, not just the base64: "data:image/png;base64," is
  // 22 bytes, so "QQ1" gives 25. The index is shifted by one because picture 0 was dropped.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(carried[i], "data:image/png;base64,QQ" + std::to_string(i + 1));
    EXPECT_EQ(pending[i].bytes, carried[i].size());
    EXPECT_EQ(pending[i].hash, picture_hash(carried[i]));
  }
}

TEST(ConversationTest, WhoWroteAMessage) {
  // Sizes are in bytes: the Russian reminder has 43 characters, 36 of them two-byte letters, hence
  // 79.
  EXPECT_EQ(kLengthReminder.size(), 79u);
  EXPECT_EQ(kFinishNudge.size(), 84u);
  EXPECT_EQ(kPicturesSentence.size(), 61u);
  const std::vector<requests::Attachment> none;
  struct Case {
    json message;
    bool person;
  };
  // The reminder must match exactly, as one added space makes the message a person's. A mere
  // beginning of the nudge, absent content and an empty array also count as a person's when the
  // role is user.
  const Case cases[] = {
      {user_message(kLengthReminder, none, std::nullopt), false},
      {user_message(std::string(kLengthReminder) + " ", none, std::nullopt), true},
      {finish_nudge(json{{"missing", "x"}}), false},
      {json{{"content", "Your reply"}, {"role", "user"}}, true},
      {json{{"role", "user"}}, true},
      {json{{"content", json::array()}, {"role", "user"}}, true},
      {json{{"content", "x"}, {"role", "assistant"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_person_message(c.message), c.person) << c.message;
  EXPECT_EQ(
      compact(finish_nudge(json{{"a", 1}})),
      R"({"content":"Your reply would end the turn, but the part is not done. Fix this, then call finish: {\"a\":1}","role":"user"})");
}

TEST(ConversationTest, InterfaceListGivesEveryCallAResult) {
  Conversation c = start_conversation({});
  c.messages.push_back(user_message("go", {}, std::nullopt));
  c.messages.push_back(
      *assistant_message("", {{"a", "slice", "{}"}, {"b", "slice", "{}"}, {"c", "slice", "{}"}}));
  c.messages.push_back(tool_message("a", json{{"ok", true}}));
  c.messages.push_back(user_message("next", {}, std::nullopt));
  c.messages.push_back(*assistant_message("", {{"d", "slice", "{}"}}));
  // Calls b, c and d have no result, so five messages become eight. The results for b and c go
  // right after the one for a, before "next", keeping each call's results next to the message that
  // made it.
  const auto out = messages_for_interface(c, "the turn was cancelled");
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[3]["tool_call_id"], "b");
  EXPECT_EQ(out[3]["content"], R"({"error":"not executed: the turn was cancelled"})");
  EXPECT_EQ(out[4]["tool_call_id"], "c");
  EXPECT_EQ(out[5]["content"], "next");
  EXPECT_EQ(out[7]["tool_call_id"], "d");
  // The repair works on a copy; the conversation keeps its five messages.
  EXPECT_EQ(c.messages.size(), 5u);
  // The content is JSON written as text, hence the escaped quotes inside it.
  EXPECT_EQ(
      compact(not_executed_message("call_1", "cancelled")),
      R"({"content":"{\"error\":\"not executed: cancelled\"}","role":"tool","tool_call_id":"call_1"})");
}

}  // namespace
}  // namespace assistant::turn
