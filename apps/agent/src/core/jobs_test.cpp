/*
 * Runs the jobs store against the test database that DbTest provides, with two printers inserted
 * before each test. Jobs are made through insert_job, while raw SQL puts rows into states, times
 * and damaged contents that the store's own functions would not produce. Failures are compared by
 * their exact message, so changing an error text in the store breaks tests here.
 */
#include "core/jobs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db_testing.hpp"
#include "core/printers_db.hpp"

namespace {

using jobs::JobState;

class JobsTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    printer_ = printers_db::insert_printer(conn_, "P", "a", "klipper", std::nullopt).id;
    other_ = printers_db::insert_printer(conn_, "Q", "b", "klipper", std::nullopt).id;
  }
  // Writes the state directly, past the transition rules, and leaves finished_at as it was. That
  // lets a test start from any state, even a text that is no state.
  void set_state(const std::string& id, std::string_view state) {
    conn_.execute("UPDATE jobs SET state = ?1 WHERE id = ?2", state, id);
  }
  // Gives the message of what `f` threw, or an empty text when it returned normally, so one
  // comparison covers both success and failure.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::string printer_;
  std::string other_;
};

TEST_F(JobsTest, NewJobIsQueuedAndListsFirst) {
  // Started at second 1, this row is far older than a job stamped with the current time, so the
  // new job must be listed first.
  conn_.execute(
      "INSERT INTO jobs (id, printer_id, state, started_at) VALUES ('OLD', ?1, 'completed', 1)",
      printer_);
  const auto job = jobs::insert_job(conn_, printer_, "proj", {"a", "b"});
  const auto listed = jobs::list_jobs(conn_, {}, 100);
  ASSERT_EQ(listed.size(), 2u);
  // Compares every field, which holds the record insert_job builds in memory to what the database
  // gives back.
  EXPECT_EQ(listed[0], job);
  EXPECT_EQ(listed[0].state, JobState::Queued);
  EXPECT_EQ(listed[0].finished_at, std::nullopt);
  EXPECT_EQ(listed[0].error, std::nullopt);
  EXPECT_FALSE(listed[0].opt_in_uploaded);
  EXPECT_EQ(listed[0].preset_ids, (std::vector<std::string>{"a", "b"}));

  const auto json = jobs::to_json(job);
  EXPECT_EQ(json["state"], "queued");
  EXPECT_TRUE(json["gcode_hash"].is_null());
  EXPECT_EQ(json["opt_in_uploaded"], false);
  EXPECT_EQ(json["preset_ids"], nlohmann::json::array({"a", "b"}));
}

TEST_F(JobsTest, ListingFiltersAndLimits) {
  const auto a1 = jobs::insert_job(conn_, printer_, "h1", {});
  const auto a2 = jobs::insert_job(conn_, printer_, "h2", {});
  const auto b1 = jobs::insert_job(conn_, other_, "h1", {});
  // Collected into a set because the three jobs may share one started_at second, and their order
  // within it is not fixed by the query.
  auto ids = [&](const jobs::JobFilter& f, std::uint32_t limit) {
    std::set<std::string> out;
    for (const auto& j : jobs::list_jobs(conn_, f, limit)) out.insert(j.id);
    return out;
  };
  using S = std::set<std::string>;
  EXPECT_EQ(ids({.printer_id = printer_, .project_hash = std::nullopt}, 100), (S{a1.id, a2.id}));
  EXPECT_EQ(ids({.printer_id = std::nullopt, .project_hash = "h1"}, 100), (S{a1.id, b1.id}));
  EXPECT_EQ(ids({.printer_id = printer_, .project_hash = "h1"}, 100), (S{a1.id}));
  EXPECT_EQ(ids({.printer_id = "", .project_hash = std::nullopt}, 100),
            S{});  // an empty filter still filters
  EXPECT_EQ(ids({}, 0), S{});
  // Three jobs match the empty filter, so two results show that the limit cuts the list.
  EXPECT_EQ(jobs::list_jobs(conn_, {}, 2).size(), 2u);
}

TEST_F(JobsTest, GetJobReadsOneJobById) {
  const auto job = jobs::insert_job(conn_, printer_, std::nullopt, {"p"});
  EXPECT_EQ(jobs::get_job(conn_, job.id), job);
  EXPECT_EQ(jobs::get_job(conn_, "missing"), std::nullopt);
}

TEST_F(JobsTest, TransitionTable) {
  const std::vector<JobState> all = {JobState::Queued,   JobState::Uploading, JobState::Uploaded,
                                     JobState::Printing, JobState::Paused,    JobState::Completed,
                                     JobState::Failed,   JobState::Canceled};
  // Spelled out apart from transition_allowed, so a change to the rules has to be made in both
  // places. The final states have no entry here, which makes the loop expect a refusal for each
  // move out of them.
  const std::map<JobState, std::set<JobState>> allowed = {
      {JobState::Queued, {JobState::Uploading, JobState::Canceled}},
      {JobState::Uploading,
       {JobState::Uploaded, JobState::Printing, JobState::Failed, JobState::Canceled}},
      {JobState::Uploaded, {JobState::Printing, JobState::Failed, JobState::Canceled}},
      {JobState::Printing,
       {JobState::Paused, JobState::Completed, JobState::Failed, JobState::Canceled}},
      {JobState::Paused, {JobState::Printing, JobState::Failed, JobState::Canceled}},
  };
  for (auto from : all) {
    for (auto to : all) {
      // Each of the 64 pairs gets its own job, so no move depends on what an earlier pair left
      // behind.
      const auto job = jobs::insert_job(conn_, printer_, std::nullopt, {});
      set_state(job.id, jobs::to_string(from));
      const bool expect_ok = allowed.contains(from) && allowed.at(from).contains(to);
      const auto err = error_of([&] { jobs::transition(conn_, job.id, to, std::nullopt); });
      if (expect_ok) {
        EXPECT_EQ(err, "") << jobs::to_string(from) << " -> " << jobs::to_string(to);
        const auto stored = *jobs::get_job(conn_, job.id);
        EXPECT_EQ(stored.state, to);
        // set_state never touches finished_at, so a value here can only come from the move under
        // test.
        EXPECT_EQ(stored.finished_at.has_value(), jobs::is_final(to));
      } else {
        EXPECT_EQ(err, fmt::format("invalid transition: {} -> {}", jobs::to_string(from),
                                   jobs::to_string(to)));
        EXPECT_EQ(jobs::get_job(conn_, job.id)->state, from);
      }
    }
  }
}

// Only a job whose file had not reached the printer is ended by the start-up's sweep; the listing
// finds exactly those, oldest first.
TEST_F(JobsTest, OnlyUntransferredJobsEndAsCut) {
  std::map<JobState, std::string> ids;
  for (auto state : {JobState::Uploading, JobState::Queued, JobState::Uploaded, JobState::Printing,
                     JobState::Paused, JobState::Completed, JobState::Failed, JobState::Canceled}) {
    ids[state] = jobs::insert_job(conn_, printer_, std::nullopt, {}).id;
    set_state(ids[state], jobs::to_string(state));
    // The map has already grown by this job, so the times run 101, 102 and on, in the order of the
    // list above. Uploading gets 101 and Queued 102, hence uploading comes first in the expected
    // listing; without distinct times the order would be open.
    conn_.execute("UPDATE jobs SET started_at = ?1 WHERE id = ?2",
                  static_cast<std::int64_t>(100 + ids.size()), ids[state]);
  }
  std::vector<std::string> listed;
  for (const auto& job : jobs::list_untransferred(conn_)) listed.push_back(job.id);
  EXPECT_EQ(listed, (std::vector<std::string>{ids[JobState::Uploading], ids[JobState::Queued]}));

  // Tries the call on all eight states: the two untransferred ones must end failed with the error
  // and an end time, the other six must refuse and stay as they were.
  for (const auto& [state, id] : ids) {
    const auto err = error_of([&] { jobs::fail_cut_job(conn_, id, "stopped"); });
    const auto stored = *jobs::get_job(conn_, id);
    if (state == JobState::Queued || state == JobState::Uploading) {
      EXPECT_EQ(err, "") << jobs::to_string(state);
      EXPECT_EQ(stored.state, JobState::Failed);
      EXPECT_EQ(stored.error, "stopped");
      EXPECT_TRUE(stored.finished_at.has_value());
    } else {
      EXPECT_EQ(err, fmt::format("invalid transition: {} -> failed", jobs::to_string(state)));
      EXPECT_EQ(stored.state, state);
    }
  }
  EXPECT_TRUE(jobs::list_untransferred(conn_).empty());
}

TEST_F(JobsTest, TransitionReplacesTheError) {
  const auto job = jobs::insert_job(conn_, printer_, std::nullopt, {});
  jobs::transition(conn_, job.id, JobState::Uploading, std::nullopt);
  // An error may be stored with a state that is not final. The next move passes none, which must
  // clear it, not keep the old text.
  jobs::transition(conn_, job.id, JobState::Printing, "nozzle hot");
  EXPECT_EQ(jobs::get_job(conn_, job.id)->error, "nozzle hot");
  jobs::transition(conn_, job.id, JobState::Paused, std::nullopt);
  EXPECT_EQ(jobs::get_job(conn_, job.id)->error, std::nullopt);
  EXPECT_EQ(error_of([&] { jobs::transition(conn_, "nope", JobState::Paused, std::nullopt); }),
            "Query returned no rows");
}

TEST_F(JobsTest, UnknownStoredStateListsAsFailedAndRefusesEveryMove) {
  const auto job = jobs::insert_job(conn_, printer_, std::nullopt, {});
  set_state(job.id, "exploded");
  // Reading shows Failed, yet the refusals below name the stored text and not a "failed -> ..."
  // transition, because a move checks the raw value.
  EXPECT_EQ(jobs::get_job(conn_, job.id)->state, JobState::Failed);
  EXPECT_EQ(jobs::list_jobs(conn_, {}, 10).at(0).state, JobState::Failed);
  for (auto to : {JobState::Canceled, JobState::Printing}) {
    EXPECT_EQ(error_of([&] { jobs::transition(conn_, job.id, to, std::nullopt); }),
              "unknown state: exploded");
  }
}

TEST_F(JobsTest, UnreadablePresetIdsListAsEmpty) {
  const auto job = jobs::insert_job(conn_, printer_, std::nullopt, {"x"});
  // In turn: no JSON at all, JSON that is not an array, an array without strings, and an array
  // where one bad element spoils a good one.
  for (const auto* text : {"not json", "{\"a\":1}", "[1,2]", "[\"a\",null]"}) {
    conn_.execute("UPDATE jobs SET preset_ids = ?1 WHERE id = ?2", text, job.id);
    EXPECT_TRUE(jobs::list_jobs(conn_, {}, 1).at(0).preset_ids.empty()) << text;
  }
}

TEST_F(JobsTest, StateTextsRoundTrip) {
  // Counts on JobState having its eight values numbered 0 to 7 without gaps; a new state needs a
  // higher bound here.
  for (int i = 0; i < 8; ++i) {
    const auto s = static_cast<JobState>(i);
    EXPECT_EQ(jobs::parse_state(jobs::to_string(s)), s);
  }
  // The match is case-sensitive: the stored text is "queued".
  EXPECT_EQ(jobs::parse_state("Queued"), std::nullopt);
}

}  // namespace
