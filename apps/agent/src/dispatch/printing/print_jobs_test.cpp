/*
 * Calls the print methods by name through the test harness and compares either the JSON result or
 * the error flattened to one line of code and text. Jobs go straight into the store with start
 * times the tests choose, so the expected order never depends on the clock. The cases cover
 * refused parameters, a store that cannot be read, filters and the limit.
 */
#include "dispatch/printing/print_jobs.hpp"

#include "core/jobs.hpp"
#include "dispatch/arms_testing.hpp"

namespace dispatch::printing {
namespace {

using nlohmann::json;
using testing::outcome;

class PrintJobsList : public testing::ArmsTest {
 protected:
  std::string printer(const std::string& address) {
    return ok("agent.printer.add", {{"name", address}, {"address", address}})["id"];
  }
  // A job started `started_at` seconds after the epoch.
  std::string job(const std::string& printer_id, std::optional<std::string> project,
                  std::int64_t started_at) {
    auto conn = state_->db->lock();
    auto record = jobs::insert_job(*conn, printer_id, project, {"p1"});
    // Overwrites the start time so that a test can insert jobs in one order and expect them listed
    // in another.
    conn->execute("UPDATE jobs SET started_at = ?1 WHERE id = ?2", started_at, record.id);
    return record.id;
  }
  std::vector<std::string> ids(const json& result) {
    std::vector<std::string> out;
    for (const auto& j : result["jobs"]) out.push_back(j["id"]);
    return out;
  }
};

TEST_F(PrintJobsList, RefusesParamsThatAreNotAnObject) {
  for (const char* method : {"agent.print.list_jobs", "agent.print.history"}) {
    // Null is left out on purpose: it is accepted and lists with the defaults.
    for (json params : {json::array(), json("x"), json(3), json(true)}) {
      EXPECT_EQ(outcome(call(method, params)), "-32602 invalid params: params must be an object")
          << method << " " << params.dump();
    }
  }
  // Errors inside the object carry the same prefix as a wrong outer type. A null project_hash is
  // refused, although a null printer_id is accepted as no filter.
  struct Case {
    json params;
    const char* message;
  } cases[] = {
      {{{"limit", 2.5}}, "invalid type: floating point `2.5`, expected u32"},
      {{{"limit", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"project_hash", nullptr}}, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call("agent.print.list_jobs", c.params)),
              std::string("-32602 invalid params: ") + c.message);
  }
}

TEST_F(PrintJobsList, UnreadableStoreAnswersInternalWithTheDatabaseText) {
  // Without the table the query throws. list_jobs catches nothing itself, so this also checks that
  // its caller turns the exception into an internal error.
  sql("DROP TABLE jobs");
  for (const char* method : {"agent.print.list_jobs", "agent.print.history"}) {
    EXPECT_EQ(outcome(call(method)), "-32603 internal: no such table: jobs") << method;
  }
  // The job is looked up before any printer is asked.
  for (const char* method : {"agent.print.cancel", "agent.print.pause", "agent.print.resume"}) {
    EXPECT_EQ(outcome(call(method, {{"job_id", "j1"}})), "-32603 internal: no such table: jobs")
        << method;
  }
}

TEST_F(PrintJobsList, ListsNewestFirstWithFiltersAndLimit) {
  const std::string a = printer("127.10.0.1");
  const std::string b = printer("127.10.0.2");
  // The start times 100, 300 and 200 differ from the insertion order, so only sorting by start
  // time, newest first, gives j2, j3, j1.
  const std::string j1 = job(a, "h1", 100);
  const std::string j2 = job(b, "h1", 300);
  const std::string j3 = job(a, "h2", 200);

  json all = ok("agent.print.list_jobs");
  EXPECT_EQ(ids(all), (std::vector<std::string>{j2, j3, j1}));
  EXPECT_EQ(all["jobs"][0]["state"], "queued");
  EXPECT_EQ(all["jobs"][0]["preset_ids"], json::array({"p1"}));
  EXPECT_EQ(ok("agent.print.history", nullptr), all);

  EXPECT_EQ(ids(ok("agent.print.list_jobs", {{"printer_id", a}})),
            (std::vector<std::string>{j3, j1}));
  EXPECT_EQ(ids(ok("agent.print.list_jobs", {{"printer_id", a}, {"project_hash", "h1"}})),
            (std::vector<std::string>{j1}));
  // Of the three jobs, the limit of 2 drops j1, the oldest, so the limit has to apply after the
  // sort.
  EXPECT_EQ(ids(ok("agent.print.list_jobs", {{"limit", 2}, {"printer_id", nullptr}})),
            (std::vector<std::string>{j2, j3}));
  // An unknown printer id is a filter that matches nothing, not an error.
  EXPECT_EQ(ids(ok("agent.print.history", {{"printer_id", "nobody"}})), std::vector<std::string>{});
}

TEST_F(PrintJobsList, DefaultLimitIsOneHundred) {
  const std::string a = printer("127.10.0.1");
  for (int i = 0; i < 105; ++i) job(a, std::nullopt, i);
  EXPECT_EQ(ok("agent.print.list_jobs")["jobs"].size(), 100u);
  // Zero is taken literally and gives no rows; it means neither "unlimited" nor "use the default".
  EXPECT_EQ(ok("agent.print.list_jobs", {{"limit", 0}})["jobs"].size(), 0u);
}

}  // namespace
}  // namespace dispatch::printing
