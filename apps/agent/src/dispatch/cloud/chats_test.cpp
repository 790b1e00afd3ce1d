/*
 * Drives the chat and experience methods by name through the shared test harness and checks the
 * exact answers. The chat tests cover refusals, a broken store and the full save, read, list and
 * delete cycle. The experience tests first create a printer and a job, because a review needs a
 * finished job to attach to.
 */
#include "dispatch/cloud/chats.hpp"

#include "core/jobs.hpp"
#include "dispatch/arms_testing.hpp"

namespace dispatch::cloud {
namespace {

using nlohmann::json;
using testing::outcome;

class ChatArms : public testing::ArmsTest {};

// Whitespace alone counts as blank for id and title. The payload limit is inclusive: 8388609 bytes
// are refused here, and 8388608 are accepted at the end of the test.
TEST_F(ChatArms, SaveRefusesBlankIdOrTitleAndOversizedPayload) {
  struct Case {
    json params;
    std::string message;
  } cases[] = {
      {{{"id", "   "}, {"title", "t"}, {"payload", "{}"}}, "пустой идентификатор разговора"},
      {{{"id", "c1"}, {"title", " \t"}, {"payload", "{}"}}, "пустой заголовок разговора"},
      {{{"id", "c1"}, {"title", "t"}, {"payload", std::string(8388609, 'x')}},
       "разговор больше 8388608 байт"},
      {{{"id", "c1"}, {"title", "t"}}, "missing field `payload`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call("agent.ai.chatSave", c.params)), "-32602 invalid params: " + c.message);
  }
  // An empty list after the loop shows that none of the refused saves left a row behind.
  EXPECT_EQ(ok("agent.ai.chatList"), json({{"chats", json::array()}}));
  EXPECT_EQ(ok("agent.ai.chatSave",
               {{"id", "big"}, {"title", "t"}, {"payload", std::string(8388608, 'x')}}),
            json({{"ok", true}}));
}

// A store that cannot be read answers with the database's own text, as an internal failure.
TEST_F(ChatArms, StoreFailuresAnswerInternalWithTheDatabaseText) {
  // With the tables gone each statement fails in SQLite itself. The parameters in the cases are
  // valid, so no answer can come from an earlier check.
  sql("DROP TABLE generation_chats");
  sql("DROP TABLE print_experience");
  struct Case {
    const char* method;
    json params;
    const char* answer;
  } cases[] = {
      {"agent.ai.chatList", json(), "-32603 internal: no such table: generation_chats"},
      {"agent.ai.chatGet", {{"id", "a"}}, "-32603 internal: no such table: generation_chats"},
      {"agent.ai.chatSave",
       {{"id", "a"}, {"title", "t"}, {"payload", "{}"}},
       "-32603 internal: no such table: generation_chats"},
      {"agent.ai.chatDelete", {{"id", "a"}}, "-32603 internal: no such table: generation_chats"},
      {"agent.experience.list", json(), "-32603 internal: no such table: print_experience"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(c.method, c.params)), c.answer) << c.method;
}

TEST_F(ChatArms, SaveGetListDelete) {
  EXPECT_EQ(ok("agent.ai.chatSave", {{"id", "a"}, {"title", "First"}, {"payload", "{\"m\":[1]}"}}),
            json({{"ok", true}}));
  json a = ok("agent.ai.chatGet", {{"id", "a"}});
  EXPECT_EQ(a["payload"], "{\"m\":[1]}");  // opaque text, not parsed
  EXPECT_EQ(a["title"], "First");
  // A first save gives both times the same value.
  EXPECT_EQ(a["created_at"], a["updated_at"]);

  ok("agent.ai.chatSave", {{"id", "b"}, {"title", "Second"}, {"payload", "x"}});
  // Both saved a second earlier, so that the later save of `a` is the newest whatever the clock.
  sql("UPDATE generation_chats SET updated_at = updated_at - 1000, created_at = created_at - 1000");
  // Parameters may also be given by position: id, title, payload.
  ok("agent.ai.chatSave", json::array({"a", "First again", "y"}));
  json list = ok("agent.ai.chatList")["chats"];
  // Three saves and two rows: saving `a` again updated its row.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "a");
  EXPECT_EQ(list[0]["title"], "First again");
  // The list carries summaries; the payload comes only with `chatGet`.
  EXPECT_FALSE(list[0].contains("payload"));
  // The second save moved `updated_at` and kept `created_at`. Since both were shifted back by 1000
  // ms, the strict comparison holds even if the saves fall in the same millisecond.
  EXPECT_LT(list[0]["created_at"].get<std::int64_t>(), list[0]["updated_at"].get<std::int64_t>());

  EXPECT_EQ(outcome(call("agent.ai.chatGet", {{"id", "zzz"}})),
            "-32602 invalid params: разговор не найден");
  EXPECT_EQ(ok("agent.ai.chatDelete", {{"id", "a"}}), json({{"ok", true}}));
  // Deleting an id that is already gone is still a success.
  EXPECT_EQ(ok("agent.ai.chatDelete", {{"id", "a"}}), json({{"ok", true}}));
  EXPECT_EQ(outcome(call("agent.ai.chatGet", {{"id", "a"}})),
            "-32602 invalid params: разговор не найден");
  EXPECT_EQ(outcome(call("agent.ai.chatDelete", json())),
            "-32602 invalid params: invalid type: null, expected struct ChatIdParams");
}

class ExperienceArms : public testing::ArmsTest {
 protected:
  // Adds a printer through the router, inserts a job on it and forces the wanted state by SQL. The
  // lock is taken after the router call and given back on return, so it is not held while a
  // handler needs the database.
  std::string job(const std::string& state) {
    auto printer = ok("agent.printer.add", {{"name", "Bench printer"}, {"address", "127.10.0.1"}});
    auto conn = state_->db->lock();
    auto record = jobs::insert_job(*conn, printer["id"].get<std::string>(), std::nullopt, {});
    conn->execute("UPDATE jobs SET state = ?1 WHERE id = ?2", state, record.id);
    return record.id;
  }
};

// One refusal per case: a job still printing, a quality outside the accepted set, an unknown job
// and a missing field. Even the database's "no rows" text arrives as invalid parameters.
TEST_F(ExperienceArms, ReviewRefusalsAreInvalidParams) {
  const std::string printing = job("printing");
  const std::string done = job("completed");
  struct Case {
    json params;
    std::string message;
  } cases[] = {
      {{{"job_id", printing}, {"quality", "good"}, {"note", ""}},
       "Review the print after it has finished"},
      {{{"job_id", done}, {"quality", "great"}, {"note", ""}},
       "Invalid quality or note (maximum 1000 characters)"},
      {{{"job_id", "missing"}, {"quality", "good"}, {"note", ""}}, "Query returned no rows"},
      {{{"quality", "good"}}, "missing field `job_id`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call("agent.experience.review", c.params)),
              "-32602 invalid params: " + c.message)
        << c.params.dump();
  }
}

TEST_F(ExperienceArms, ReviewShowsInTheList) {
  const std::string done = job("completed");
  std::string note;
  // 1000 Cyrillic letters take 2000 bytes in UTF-8. The note is accepted, so the limit of 1000
  // counts characters, not bytes.
  for (int i = 0; i < 1000; ++i) note += "ж";
  EXPECT_EQ(ok("agent.experience.review", {{"job_id", done}, {"quality", "good"}, {"note", note}}),
            json({{"ok", true}}));
  json list = ok("agent.experience.list");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["job_id"], done);
  EXPECT_EQ(list[0]["printer_name"], "Bench printer");
  EXPECT_EQ(list[0]["quality"], "good");
  EXPECT_EQ(list[0]["note"], note);

  // A note without a quality is not kept.
  ok("agent.experience.review", {{"job_id", done}, {"note", "just a note"}});
  list = ok("agent.experience.list");
  EXPECT_TRUE(list[0]["quality"].is_null());
  EXPECT_EQ(list[0]["note"], "");
}

}  // namespace
}  // namespace dispatch::cloud
