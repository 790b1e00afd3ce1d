// A job's final state counted towards the health of the presets it was sliced with.
#include "core/printers_db.hpp"
#include "dispatch/arms_testing.hpp"
#include "print_jobs/outcome_health.hpp"
#include "print_jobs/transitions.hpp"

namespace dispatch::printing {

using ::print_jobs::record_job_transition;
namespace {

using nlohmann::json;

// Both ids are well-formed UUIDs that differ only in the last digit, in contrast to the malformed
// id used in the first test.
constexpr const char* kProcess = "3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11";
constexpr const char* kFilament = "3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e12";

class PresetHealthOutcome : public testing::ArmsTest {
 protected:
  void SetUp() override {
    ArmsTest::SetUp();
    // Subscribed before any job ends, so the events wait in the receiver until health_events
    // drains them.
    events_ = state_->events.preset.subscribe();
    printer_ = printers_db::insert_printer(*state_->db->lock(), "X", "127.0.0.1:7125", "klipper",
                                           std::nullopt)
                   .id;
  }
  // A printing job sliced with `presets`, then moved to its final state.
  void print_ends(std::vector<std::string> presets, jobs::JobState end) {
    std::string id;
    {
      // The block drops the connection guard before record_job_transition is called below. The
      // steps up to Printing use jobs::transition directly, so only the final state goes through
      // the function under test.
      auto conn = state_->db->lock();
      id = jobs::insert_job(*conn, printer_, std::nullopt, presets).id;
      jobs::transition(*conn, id, jobs::JobState::Uploading, std::nullopt);
      jobs::transition(*conn, id, jobs::JobState::Printing, std::nullopt);
    }
    ASSERT_TRUE(record_job_transition(*state_, id, printer_, end, std::nullopt));
  }
  // Drains what is already queued without waiting, so an event must have been sent by the time
  // print_ends returns. Each call consumes the events, and the next one sees only newer ones.
  // Other event types are dropped.
  std::vector<json> health_events() {
    std::vector<json> out;
    for (auto e = events_.try_recv(); e.status == base::RecvStatus::Value; e = events_.try_recv()) {
      if (e.value->value["type"] == "PresetHealthChanged") out.push_back(e.value->value);
    }
    return out;
  }
  // The row as five numbers: the three counters, then 1 or 0 for whether a last job and a
  // validation time are set, since their values vary between runs. A preset without a row gives an
  // empty array, which differs from a row of zeros.
  json counters(const char* preset) {
    json row = json::array();
    auto conn = state_->db->lock();
    conn->prepare_cached(
            "SELECT prints_total, prints_succeeded, prints_failed, last_print_job_id IS NOT NULL, "
            "last_validated_at IS NOT NULL FROM validation_state WHERE preset_id = ?1")
        .query_optional(
            [&](const db::Row& r) {
              row = json{r.i64(0), r.i64(1), r.i64(2), r.i64(3), r.i64(4)};
              return 0;
            },
            std::string(preset));
    return row;
  }
  base::Receiver<core::PresetEvent> events_;
  std::string printer_;
};

TEST_F(PresetHealthOutcome, CompletedAndFailedPrintsCountAndAreAnnounced) {
  print_ends({"not-a-uuid", kProcess, kFilament}, jobs::JobState::Completed);
  auto sent = health_events();
  // Three preset ids give two events: the one that is not a UUID is skipped without spoiling the
  // count for the others, which are announced in the job's order.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"type", "PresetHealthChanged"},
                           {"preset_id", kProcess},
                           {"prints_total", 1},
                           {"prints_succeeded", 1}}));
  EXPECT_EQ(sent[1]["preset_id"], kFilament);

  print_ends({kProcess}, jobs::JobState::Failed);
  sent = health_events();
  ASSERT_EQ(sent.size(), 1u);
  // Totals build up across jobs: one completed and one failed print make 2 in total, with
  // succeeded still at 1.
  EXPECT_EQ(sent[0]["prints_total"], 2);
  EXPECT_EQ(sent[0]["prints_succeeded"], 1);
  EXPECT_EQ(counters(kProcess), (json{2, 1, 1, 1, 1}));
  // The second job did not name this preset, so its counters stay as the first job left them.
  EXPECT_EQ(counters(kFilament), (json{1, 1, 0, 1, 1}));
}

TEST_F(PresetHealthOutcome, CanceledPrintsAndJobsWithoutPresetsCountNothing) {
  print_ends({kProcess}, jobs::JobState::Canceled);
  print_ends({}, jobs::JobState::Completed);
  EXPECT_TRUE(health_events().empty());
  // A canceled print does not even create a row for its preset.
  EXPECT_EQ(counters(kProcess), json::array());
}

}  // namespace
}  // namespace dispatch::printing
