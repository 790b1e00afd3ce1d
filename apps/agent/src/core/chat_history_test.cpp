/*
 * Exercises the chat store on the connection the DbTest fixture provides, passing fixed times
 * instead of a clock so that ordering and pruning can be predicted. The tests cover the round trip
 * of a chat, the order of the input checks, the limit on kept chats and the reporting of a
 * database failure.
 */
#include "core/chat_history.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db_testing.hpp"

namespace {

class ChatHistoryTest : public db::testing::DbTest {};

TEST_F(ChatHistoryTest, SaveGetListAndDelete) {
  const std::string payload = R"({"messages":[{"role":"user","text":"привет"}]})";
  ASSERT_TRUE(chat_history::save_chat(conn_, "c1", "Деталь", payload, 1700000000000));
  // Same id, 500 ms later: the title, payload and updated_at are replaced, while created_at keeps
  // the first save's value.
  ASSERT_TRUE(chat_history::save_chat(conn_, "c1", "Renamed", "{}", 1700000000500));
  const auto chat = chat_history::get_chat(conn_, "c1");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->created_at, 1700000000000);
  EXPECT_EQ(chat->updated_at, 1700000000500);
  EXPECT_EQ(chat->title, "Renamed");
  EXPECT_EQ(chat->payload, "{}");

  // Uses c1's updated_at on purpose, to set up the tie that the list order has to settle.
  ASSERT_TRUE(chat_history::save_chat(conn_, "c2", "Second", payload, 1700000000500));
  const auto json = chat_history::to_json(*chat_history::get_chat(conn_, "c2"));
  EXPECT_TRUE(json["payload"].is_string());
  // The payload is valid JSON, yet it comes back as the same string, not as a nested object.
  EXPECT_EQ(json["payload"].get<std::string>(), payload);

  // Equal times list by descending id.
  const auto list = chat_history::list_chats(conn_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "c2");
  EXPECT_EQ(list[1].id, "c1");
  // Four keys: a summary carries no payload.
  EXPECT_EQ(chat_history::to_json(list[0]).size(), 4u);

  EXPECT_EQ(chat_history::delete_chat(conn_, "c1"), 1);
  // Deleting an absent chat is no error; it reports zero rows.
  EXPECT_EQ(chat_history::delete_chat(conn_, "c1"), 0);
  EXPECT_EQ(chat_history::get_chat(conn_, "c1"), std::nullopt);
}

TEST_F(ChatHistoryTest, ValidationTextsAndOrder) {
  struct Case {
    std::string id, title;
    std::size_t payload_size;
    std::optional<std::string> error;
  };
  // The first row has both fields blank and expects the id's text, which fixes the order of the
  // checks. U+3000 and U+00A0 show that Unicode spaces count as blank. The last two rows sit one
  // byte above the size limit and exactly on it.
  const std::vector<Case> cases = {
      {"   ", "   ", 1, "пустой идентификатор разговора"},
      {"\u3000\t", "ok", 1, "пустой идентификатор разговора"},
      {"id", "   ", 1, "пустой заголовок разговора"},
      {"id", "\u00a0", 1, "пустой заголовок разговора"},
      {"id", "t", 8388609, "разговор больше 8388608 байт"},
      {"id", "t", 8388608, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r =
        chat_history::save_chat(conn_, c.id, c.title, std::string(c.payload_size, 'x'), 1);
    if (c.error) {
      // Fatal, because reading error() from a successful result is undefined behaviour.
      ASSERT_FALSE(r) << *c.error;
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
  // Nothing of the refused saves was written.
  EXPECT_EQ(chat_history::list_chats(conn_).size(), 1u);
  EXPECT_EQ(chat_history::get_chat(conn_, "id")->payload.size(), 8388608u);
}

// Times run from 1001 to 1051, so the 51st save pushes out chat01, the oldest.
TEST_F(ChatHistoryTest, KeepsTheFiftyNewest) {
  for (int i = 1; i <= 51; ++i) {
    ASSERT_TRUE(chat_history::save_chat(conn_, fmt::format("chat{:02}", i), "t", "p", 1000 + i));
  }
  const auto list = chat_history::list_chats(conn_);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().id, "chat51");
  EXPECT_EQ(list.back().id, "chat02");
  EXPECT_EQ(chat_history::get_chat(conn_, "chat01"), std::nullopt);

  // A save older than all fifty kept ones is pruned at once.
  ASSERT_TRUE(chat_history::save_chat(conn_, "stale", "t", "p", 5));
  // The save above reported success although its row did not survive the call.
  EXPECT_EQ(chat_history::get_chat(conn_, "stale"), std::nullopt);
  EXPECT_EQ(chat_history::list_chats(conn_).size(), 50u);
}

TEST_F(ChatHistoryTest, SqliteFailureIsReportedWithItsText) {
  // Without the table the upsert fails, and SQLite's text must reach message() unchanged.
  conn_.execute_batch("DROP TABLE generation_chats");
  const auto r = chat_history::save_chat(conn_, "a", "b", "c", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, chat_history::ChatError::Kind::Sqlite);
  EXPECT_EQ(r.error().message(), "no such table: generation_chats");
}

}  // namespace
