// Serial-print bindings and their report outbox over a real agent.db: what a transition queues,
// and what one pass sends, keeps and deletes.
#include "traceability/serial_prints.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/spawn.hpp"
#include "core/db.hpp"
#include "core/db_testing.hpp"
#include "core/row_readers.hpp"
#include "record/json.hpp"

namespace traceability {
namespace {

using Value = record::Value;

// Each test gets its own database file in its own temporary folder. The helpers take the lock for
// one step each and release it on return.
class SerialPrints : public ::testing::Test {
 protected:
  void SetUp() override { db_ = db::shared(db::open(dir_.path() / "agent.db", db::Seeders{})); }

  // Reads the whole table, without the row limit of a pass, so the tests can count what a pass
  // left behind.
  std::vector<db::rows::PassportOutboxRow> outbox() {
    auto conn = db_->lock();
    create_serial_print_tables(*conn);
    return conn
        ->prepare(
            "SELECT job_id,sequence,run_id,body FROM serial_print_outbox ORDER BY job_id,sequence")
        .query_map([](const db::Row& r) {
          return db::rows::PassportOutboxRow{r.text(0), r.i64(1), r.text(2), r.text(3)};
        });
  }
  void queue(const std::string& job, const std::string& state) {
    auto conn = db_->lock();
    queue_passport_report(*conn, job, state);
  }
  void bind(const std::string& job, const std::string& run) {
    auto conn = db_->lock();
    insert_serial_binding(*conn, job, run);
  }
  // One pass; the journal refuses the (job, sequence) pairs in `refuse`. The sent bodies.
  std::vector<Value> pass(std::set<std::pair<std::string, std::int64_t>> refuse = {}) {
    std::vector<Value> sent;
    ReportSender send = [&](std::string run, Value body) -> boost::asio::awaitable<bool> {
      sent.push_back(body);
      // The run is added to the recorded copy; `body` itself stays as the outbox held it.
      sent.back()["run"] = run;
      co_return !refuse.contains(
          {body["submission_id"].get<std::string>(), body["sequence"].get<std::int64_t>()});
    };
    // The context belongs to this one pass: run() returns when the pass has finished, so the
    // references captured by `send` stay valid throughout. get() then rethrows what the pass may
    // have thrown.
    boost::asio::io_context io;
    auto done = base::spawn(boost::asio::make_strand(io), run_outbox_pass(*db_, send),
                            boost::asio::use_future);
    io.run();
    done.get();
    return sent;
  }

  // Declared before db_, so it is destroyed after it: the fixture lets go of the database before
  // the folder.
  db::testing::TempDir dir_;
  std::shared_ptr<db::SharedDb> db_;
};

TEST_F(SerialPrints, TransitionsOfABoundJobAreNumberedReports) {
  // This job has no binding, so its transition queues nothing.
  queue("plain", "uploading");
  EXPECT_TRUE(outbox().empty());

  bind("job-a", "run-a");
  queue("job-a", "uploading");
  queue("job-a", "uploaded");
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].sequence, 2);
  EXPECT_EQ(rows[1].run_id, "run-a");
  auto body = record::parse(rows[1].body);
  ASSERT_TRUE(body);
  // The body is stored as compact JSON, and the two checks below pin its key order as well.
  EXPECT_EQ(rows[1].body.find(' '), std::string::npos);
  EXPECT_TRUE(rows[1].body.starts_with(R"({"observed_at":")")) << rows[1].body;
  EXPECT_TRUE(
      rows[1].body.ends_with(R"(","sequence":2,"state":"uploaded","submission_id":"job-a"})"))
      << rows[1].body;
  EXPECT_TRUE((*body)["observed_at"].get<std::string>().ends_with("+00:00"));
  auto conn = db_->lock();
  EXPECT_EQ(conn->prepare("SELECT sequence FROM serial_print_bindings WHERE job_id='job-a'")
                .query_row([](const db::Row& r) { return r.i64(0); }),
            2);
  // One job per run.
  EXPECT_THROW(insert_serial_binding(*conn, "job-b", "run-a"), std::exception);
}

TEST_F(SerialPrints, ARefusedReportHoldsBackItsJobOnly) {
  bind("a", "run-a");
  bind("b", "run-b");
  for (const char* s : {"uploading", "uploaded", "printing"}) queue("a", s);
  queue("b", "uploading");
  // a/1 is refused, so a/2 and a/3 are not even tried, while b/1 is sent and deleted. Two bodies
  // were sent and the three rows of job a remain.
  auto sent = pass({{"a", 1}});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["submission_id"], "a");
  EXPECT_EQ(sent[1]["submission_id"], "b");
  EXPECT_EQ(sent[1]["run"], "run-b");
  EXPECT_EQ(outbox().size(), 3u);

  // Nothing is refused now, and the earlier refusal has no effect on a new pass: 1, 2 and 3 go out
  // in order.
  sent = pass();
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i]["sequence"], i + 1);
  EXPECT_TRUE(outbox().empty());
}

TEST_F(SerialPrints, APassReadsAtMost128RowsAndSkipsUnreadableBodies) {
  bind("a", "run-a");
  {
    auto conn = db_->lock();
    // An opening brace alone does not parse. The second row of the job does, but is held back
    // because its predecessor failed.
    conn->execute(
        "INSERT INTO serial_print_outbox(job_id,sequence,run_id,body) VALUES ('a',1,'run-a','{')");
    conn->execute(
        "INSERT INTO serial_print_outbox(job_id,sequence,run_id,body) VALUES ('a',2,'run-a','{}')");
    // Ids run from job-1000 to job-1199, all of one length, so text order is number order. Each
    // job has a single report, so none of them holds back another.
    for (int i = 0; i < 200; ++i) {
      conn->execute(
          "INSERT INTO serial_print_outbox(job_id,sequence,run_id,body) VALUES (?1,1,'r',?2)",
          "job-" + std::to_string(1000 + i),
          R"({"sequence":1,"submission_id":"job-)" + std::to_string(1000 + i) + "\"}");
    }
  }
  auto sent = pass();
  EXPECT_EQ(sent.size(), 126u);  // 128 rows read, both of job a held back
  // 2 + 200 rows went in and 126 were deleted. The 76 left are the two of job a and 74 that the
  // pass did not read.
  EXPECT_EQ(outbox().size(), 202u - 126u);
}

}  // namespace
}  // namespace traceability
