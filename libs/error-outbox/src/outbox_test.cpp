/*
 * Exercises the outbox and the id functions, mostly against real files in a temporary folder, with
 * log lines captured for checking. The fixture picks a folder path for each test but does not
 * create it, so tests can also see which calls create folders. Raw writes into the `q` subfolder
 * plant corrupt, stale or foreign files beside queued ones, and file times are set by hand to hit
 * age limits exactly. One test starts child processes that race for the install id.
 */
#include "error_outbox/outbox.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "error_outbox/event_testing.hpp"
#include "error_outbox/ids.hpp"
#include "platform/child_process.hpp"

namespace fs = std::filesystem;

namespace {

using error_outbox::ErrorEvent;
using error_outbox::ErrorOutbox;

struct Lines {
  std::vector<std::string> lines;
  static void sink(std::string_view line, void* self) {
    static_cast<Lines*>(self)->lines.emplace_back(line);
  }
  bool has(std::string_view text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

class Outbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the counter keep test processes, and tests within one process, apart.
    dir_ = fs::temp_directory_path() / fmt::format("outbox-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    base::log::set_sink_for_testing(&Lines::sink, &log_);
  }
  void TearDown() override {
    // The sink points into log_, which goes away with the fixture, so it must be reset first.
    base::log::set_sink_for_testing(nullptr, nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static ErrorEvent event(std::string id, std::size_t message_bytes = 1) {
    return error_outbox::testing::sample_event(std::move(id), message_bytes);
  }
  void write(const std::string& name, std::string_view text) {
    fs::create_directories(dir_ / "q");
    std::ofstream(dir_ / "q" / name, std::ios::binary) << text;
  }
  std::vector<std::string> names(const std::vector<error_outbox::OutboxEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.event.event_id);
    return out;
  }
  fs::path dir_;
  Lines log_;
  static inline int counter_ = 0;
};

TEST_F(Outbox, UnsafeIdsCreateNothing) {
  ErrorOutbox outbox(dir_ / "q");
  // 64 characters is the longest id accepted; the folder this creates is removed so that the last
  // check sees only the refused ids.
  EXPECT_NO_THROW(outbox.enqueue(event(std::string(64, 'a'))));
  fs::remove_all(dir_);
  for (std::string id :
       {std::string(65, 'a'), std::string(), std::string("a_b"), std::string("a.b"),
        std::string("a/b"), std::string("a\\b"), std::string("a:b"), std::string("\xC3\xA9")}) {
    try {
      outbox.enqueue(event(id));
      ADD_FAILURE() << id;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "unsafe event_id");
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "q"));
}

TEST_F(Outbox, ListsOnlyJsonOldestFirstAndDropsCorruptFiles) {
  ErrorOutbox outbox(dir_ / "q");
  EXPECT_TRUE(outbox.list().empty());
  EXPECT_FALSE(fs::exists(dir_ / "q"));
  outbox.enqueue(event("b"));
  auto later = event("a");
  later.message = "second";
  // Both events share the id `a`, so the second replaces the first and `second` is the message
  // expected below.
  outbox.enqueue(event("a"));
  outbox.enqueue(later);
  write("c.JSON", "{}");
  write("d.json.tmp", "{}");
  write("e.txt", "{}");
  write("f.json", "{broken");
  // Text after the JSON makes an entry corrupt, while trailing white space, as in h.json, is
  // accepted.
  write("g.json", error_outbox::to_file_text(event("g")) + "x");
  write("h.json", error_outbox::to_file_text(event("h")) + " \n");
  auto entries = outbox.list();
  // `b` was queued before `a`, yet `a` comes first: the name decides, not the time of writing.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"a", "b", "h"}));
  EXPECT_EQ(entries[0].event.message, "second");
  EXPECT_EQ(entries[0].size_bytes, fs::file_size(entries[0].path));
  EXPECT_FALSE(fs::exists(dir_ / "q" / "f.json"));
  EXPECT_FALSE(fs::exists(dir_ / "q" / "g.json"));
  EXPECT_TRUE(fs::exists(dir_ / "q" / "c.JSON"));
  EXPECT_TRUE(log_.has("error outbox: corrupt entry dropped"));
}

// The uploader lists the outbox on every pass: a FIFO there would hold it for ever and a link to
// /dev/zero would be read without end. Such an entry is passed over with a warning naming it,
// and left where it is.
TEST_F(Outbox, EntriesThatAreNoRegularFilesAreSkippedNamingThem) {
  ErrorOutbox outbox(dir_ / "q");
  outbox.enqueue(event("b"));
  ASSERT_EQ(::mkfifo((dir_ / "q" / "a.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "q" / "c.json");
  EXPECT_EQ(names(outbox.list()), std::vector<std::string>{"b"});
  for (const char* name : {"a.json", "c.json"}) {
    const std::string field = (dir_ / "q" / name).string() + ": not a regular file";
    EXPECT_TRUE(log_.has(R"("error":")" + field + R"(")")) << name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "q" / name))) << name;
  }
  EXPECT_TRUE(log_.has("error outbox: unreadable entry skipped"));
}

TEST_F(Outbox, TakeBatchStopsAtTheFirstEventThatDoesNotFit) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t max_events;
    std::size_t expected;
  };
  // The byte limit is 204,800. 300,000 is taken alone as the first entry; after 150,000 the 60,000
  // would pass the limit and ends the batch, so the 1,000 behind it waits too; three of 50,000 fit
  // together. The event limits of 2 and 0 decide the other two cases.
  const Case cases[] = {
      {{300'000, 10}, 50, 1}, {{150'000, 60'000, 1'000}, 50, 1}, {{1'000, 1'000, 1'000}, 2, 2},
      {{1'000}, 0, 0},        {{50'000, 50'000, 50'000}, 50, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    ErrorOutbox outbox(dir_ / fmt::format("q{}", n++));
    char id = 'a';
    for (auto size : c.sizes) outbox.enqueue(event(std::string(1, id++), size));
    EXPECT_EQ(outbox.take_batch(c.max_events, 204'800).size(), c.expected) << n;
  }
}

TEST_F(Outbox, RemoveAndPurgeCountVanishedFilesAsDeleted) {
  ErrorOutbox outbox(dir_ / "q");
  outbox.enqueue(event("a"));
  outbox.enqueue(event("b"));
  auto entries = outbox.list();
  // remove meets the missing file first and must still delete `b`, or purge would count 2 instead
  // of 1.
  fs::remove(entries[0].path);
  EXPECT_NO_THROW(outbox.remove(entries));
  outbox.enqueue(event("c"));
  EXPECT_EQ(outbox.purge(), 1u);
  EXPECT_TRUE(outbox.list().empty());
}

TEST_F(Outbox, EnforceLimitsDropsStaleTemporariesExpiredThenOverBudget) {
  ErrorOutbox outbox(dir_ / "q");
  EXPECT_EQ(outbox.enforce_limits({}, fs::file_time_type::clock::now()), 0u);
  EXPECT_FALSE(log_.has("over its limits"));

  // One fixed `now` is used for the file times and for the calls below, so ages at the exact
  // boundary do not drift.
  auto now = fs::file_time_type::clock::now();
  auto a = outbox.enqueue(event("a", 100));
  auto b = outbox.enqueue(event("b", 100));
  auto c = outbox.enqueue(event("c", 100));
  write("x.json.tmp", "");
  write("y.json.tmp", "");
  // Exactly 600 seconds is not yet stale, 601 is.
  fs::last_write_time(dir_ / "q" / "x.json.tmp", now - std::chrono::seconds(600));
  fs::last_write_time(dir_ / "q" / "y.json.tmp", now - std::chrono::seconds(601));
  fs::last_write_time(a, now - std::chrono::hours(24 * 15));
  // 1,209,600 seconds is 14 days exactly, and `b` must survive at that age while `a` at 15 days
  // expires.
  fs::last_write_time(b, now - std::chrono::seconds(1'209'600));
  fs::last_write_time(c, now);
  std::uint64_t size = fs::file_size(b);

  error_outbox::OutboxLimits limits;
  limits.max_total_bytes = 2 * size;  // a expired; b and c exactly fit
  EXPECT_EQ(outbox.enforce_limits(limits, now), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "q" / "x.json.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "q" / "y.json.tmp"));
  EXPECT_EQ(names(outbox.list()), (std::vector<std::string>{"b", "c"}));

  limits.max_total_bytes = 2 * size - 1;  // one byte over: the oldest goes whole
  EXPECT_EQ(outbox.enforce_limits(limits, now), 1u);
  EXPECT_EQ(names(outbox.list()), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(log_.has("error outbox over its limits; oldest events dropped"));
}

class Ids : public Outbox {};

// The returned id is in lower case without braces, but a valid file is left byte for byte as it
// was.
TEST_F(Ids, ReadsAnyUuidFormWithoutRewritingTheFile) {
  write("install_id", "{67E55044-10B1-426F-9247-BB680E5FE0C8}\n");
  EXPECT_EQ(error_outbox::ids::load_or_create_install_id(dir_ / "q"),
            "67e55044-10b1-426f-9247-bb680e5fe0c8");
  std::ifstream in(dir_ / "q" / "install_id");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{67E55044-10B1-426F-9247-BB680E5FE0C8}\n");
}

TEST_F(Ids, UnreadableIdsAreMovedAsideAndReplaced) {
  // Three ways to fail: empty text, bytes that are not UTF-8, and a valid UUID behind a byte order
  // mark, which is valid UTF-8 but is not trimmed as white space.
  for (std::string bad : {std::string(), std::string("\xFF\xFE"),
                          std::string("\xEF\xBB\xBF"
                                      "67e55044-10b1-426f-9247-bb680e5fe0c8")}) {
    fs::remove_all(dir_);
    write("install_id", bad);
    std::string id = error_outbox::ids::load_or_create_install_id(dir_ / "q");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "q")) {
      if (e.path().filename().string().starts_with("install_id.corrupt.")) ++aside;
    }
    EXPECT_EQ(aside, 1);
    EXPECT_FALSE(fs::exists(dir_ / "q" / "install_id.lock"));
  }
  EXPECT_TRUE(log_.has("install_id: unreadable id moved aside"));
}

TEST_F(Ids, RepairLockStaleOrHeld) {
  write("install_id", "junk");
  write("install_id.lock", "");
  fs::last_write_time(dir_ / "q" / "install_id.lock",
                      fs::file_time_type::clock::now() - std::chrono::seconds(31));
  // At 31 seconds the lock is past the 30 allowed: the first attempt removes it, the second moves
  // the junk aside and the third creates the id.
  EXPECT_EQ(error_outbox::ids::load_or_create_install_id(dir_ / "q").size(), 36u);
  EXPECT_TRUE(log_.has("install_id: stale repair lock removed"));

  write("install_id", "junk");
  // This lock is new and nobody releases it, so each attempt finds it held until they run out,
  // after a second or more.
  write("install_id.lock", "");
  try {
    error_outbox::ids::load_or_create_install_id(dir_ / "q");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "install_id: no stable id appeared on disk");
  }
}

TEST_F(Ids, ProcessesStartingTogetherAgreeOnOneId) {
  // Only the parent folder is made, for the output files; `q` is left to the children so that they
  // race to create it too.
  fs::create_directories(dir_);
  constexpr int kProcs = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcs; ++i) {
    auto pid = platform::start_child({.argv = {INSTALL_ID_TESTING, (dir_ / "q").string(),
                                               (dir_ / fmt::format("out{}", i)).string()}});
    ASSERT_TRUE(pid) << pid.error().message();
    children.push_back(*pid);
  }
  for (pid_t pid : children) {
    auto status = platform::wait_child(pid);
    EXPECT_TRUE(status && platform::exited_cleanly(*status));
  }
  std::string first;
  for (int i = 0; i < kProcs; ++i) {
    std::ifstream in(dir_ / fmt::format("out{}", i));
    std::string id;
    in >> id;
    if (i == 0) first = id;
    EXPECT_EQ(id, first);
  }
  EXPECT_EQ(first.size(), 36u);
  // Nothing but the id may remain: no temporary, lock or corrupt copy.
  for (const auto& e : fs::directory_iterator(dir_ / "q")) {
    EXPECT_EQ(e.path().filename(), "install_id");
  }
}

TEST(IdsText, EventIdsSortInOrderAndTimeStampsHaveMillis) {
  std::string prev = error_outbox::ids::new_event_id();
  for (int i = 0; i < 1000; ++i) {
    std::string next = error_outbox::ids::new_event_id();
    // Ids made within the same millisecond must sort too, so the clock alone is not enough.
    ASSERT_LT(prev, next);
    prev = next;
  }
  std::string ts = error_outbox::ids::now_rfc3339();
  // 19 characters up to the seconds, the dot, three digits and Z make 24.
  EXPECT_EQ(ts.size(), 24u);
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts.back(), 'Z');
}

}  // namespace
