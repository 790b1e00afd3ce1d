// The context sent with every model request of a turn.
#include "assistant/turn/context.hpp"

#include <gtest/gtest.h>

#include "assistant/turn/limits.hpp"
#include "record/json.hpp"

namespace assistant::turn {
namespace {

using json = nlohmann::json;

// Covers a missing locale, which is sent as null, and an empty selection, which leaves its key out
// altogether.
TEST(TurnContextTest, LocaleSceneAndSelection) {
  requests::SendParams send;
  const json scene{{"objects", json::array()}};
  EXPECT_EQ(record::to_compact(turn_context(send, scene)),
            R"({"locale":null,"scene":{"objects":[]}})");

  send.locale = "ru";
  send.context = requests::SendContext{};
  EXPECT_EQ(record::to_compact(turn_context(send, scene)),
            R"({"locale":"ru","scene":{"objects":[]}})");

  // Of 60 ids the first 50 stay in order, so the last one kept is "49".
  for (int i = 0; i < 60; ++i) send.context->selected_object_ids.push_back(std::to_string(i));
  const json c = turn_context(send, scene);
  ASSERT_EQ(c["selected_object_ids"].size(), 50u);
  EXPECT_EQ(c["selected_object_ids"][49], "49");

  // Ids that leave no room: the scene becomes the error with the limit 0.
  send.context->selected_object_ids = {std::string(18990 - 4, 'x')};
  // The id has 18986 characters, and quotes and brackets make the array 18990. With 23 for the key
  // that is 19013, above 19000, so the budget is 0 and even the 14 characters of the empty scene
  // do not fit.
  EXPECT_EQ(
      record::to_compact(turn_context(send, scene)["scene"]),
      R"({"error":"the result is too large to show (14 characters, limit 0); ask for less"})");
}

TEST(TurnContextTest, TheSceneUsesTheWholeBudgetWithoutSelection) {
  requests::SendParams send;
  json objects = json::array();
  while (json_size(objects) < 30000) objects.push_back(json{{"id", "object"}});
  const json c = turn_context(send, json{{"objects", objects}});
  EXPECT_LE(json_size(c["scene"]), kContextChars);
  // An entry costs 16 characters with its comma, so a scene cut between entries can end less than
  // 20 short of the limit.
  EXPECT_GT(json_size(c["scene"]), kContextChars - 20);
}

}  // namespace
}  // namespace assistant::turn
