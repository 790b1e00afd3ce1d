/*
 * Checks the JSON lines the logger writes, the levels and targets its filter lets through, and how
 * lines held on one thread are written out later. The fixture points the logger at a sink that
 * collects lines in a vector; its tests log and then look at what arrived, and some compare it
 * with the text of a ring. A call to install sets the ring and the filter together and replaces
 * the earlier pair. The table of filter directives needs no output and is tested on the parser
 * alone.
 */
#include "base/log.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/log_captures.hpp"
#include "base/log_hold.hpp"

namespace {

using base::log::Filter;
using base::log::Level;

struct Capture {
  std::vector<std::string> lines;
  // Static, with the object passed as self, so that it fits a plain callback. It stores a copy of
  // the line, since a view owns no bytes. Nothing locks the vector: threads that log must not
  // overlap.
  static void sink(std::string_view line, void* self) {
    static_cast<Capture*>(self)->lines.emplace_back(line);
  }
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { base::log::set_sink_for_testing(&Capture::sink, &capture_); }
  // The logger holds a pointer to capture_, so it is detached before the fixture dies. Installing
  // no ring and "info" keeps one test's ring and filter from reaching the next.
  void TearDown() override {
    base::log::set_sink_for_testing(nullptr, nullptr);
    base::log::install(nullptr, "info");
  }
  Capture capture_;
};

TEST_F(LogTest, LineHasTheAgentFormatInOrder) {
  auto ring = std::make_shared<base::LogCaptures>(200);
  base::log::install(ring, "info");
  base::log::info("agent ready", {{"endpoint_path", "/tmp/a \"b\""},
                                  {"port", std::uint16_t{4242}},
                                  {"ok", true},
                                  {"delta", -3}});
  ASSERT_EQ(capture_.lines.size(), 1u);
  const std::string& line = capture_.lines[0];
  ASSERT_EQ(line.back(), '\n');
  // The ordered parser keeps keys as they stand in the text; the plain json type sorts them, and
  // the order checks below would then say nothing about the line.
  auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["target"], "vantrel_revazi_agent");
  std::vector<std::string> field_keys;
  for (auto& [k, v] : j["fields"].items()) field_keys.push_back(k);
  EXPECT_EQ(field_keys,
            (std::vector<std::string>{"message", "endpoint_path", "port", "ok", "delta"}));
  EXPECT_EQ(j["fields"]["endpoint_path"], "/tmp/a \"b\"");
  EXPECT_EQ(j["fields"]["port"], 4242);
  EXPECT_EQ(j["fields"]["ok"], true);
  EXPECT_EQ(j["fields"]["delta"], -3);
  // RFC 3339 UTC with fractional seconds.
  std::string ts = j["timestamp"];
  // 19 characters of date and time, the dot at index 19, six digits of fraction and the Z make 27.
  EXPECT_EQ(ts.size(), 27u) << ts;
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(ts[19], '.');
  // Mirrored into the ring without its newline.
  EXPECT_EQ(ring->tail(10), line.substr(0, line.size() - 1));
}

TEST_F(LogTest, InvalidUtf8AndControlCharactersStayValidJson) {
  base::log::install(nullptr, "info");
  base::log::warn("bad \xff bytes\n", {{"k", std::string_view("\x01tab\t")}});
  ASSERT_EQ(capture_.lines.size(), 1u);
  auto j = nlohmann::json::parse(capture_.lines[0]);
  // The lone 0xFF byte comes back as U+FFFD, three bytes in UTF-8, while the line feed and the
  // control characters below survive the round trip unchanged.
  EXPECT_EQ(j["fields"]["message"], "bad \xEF\xBF\xBD bytes\n");
  EXPECT_EQ(j["fields"]["k"], "\x01tab\t");
  EXPECT_EQ(j["level"], "WARN");
}

// However long a message or a text field, the line carries at most the bound of each, cut on a
// character boundary and marked, and stays one valid JSON line; the ring keeps that line.
TEST_F(LogTest, LongTextsAreCutAndTheLineStaysShort) {
  auto ring = std::make_shared<base::LogCaptures>(200);
  base::log::install(ring, "info");
  const std::string huge = "\xD0\xB6" + std::string(8 << 20, 'v');
  // The two-byte character and kMaxTextBytes - 2 letters fill the bound exactly; the three-byte
  // ellipsis comes on top of it.
  const std::string cut =
      "\xD0\xB6" + std::string(base::log::kMaxTextBytes - 2, 'v') + "\xe2\x80\xa6";
  base::log::warn(huge, {{"value", huge}, {"short", "kept"}, {"n", 7}});
  ASSERT_EQ(capture_.lines.size(), 1u);
  const std::string& line = capture_.lines[0];
  // Two texts at the bound leave almost one more bound for the keys, the timestamp and the short
  // fields.
  EXPECT_LT(line.size(), 3 * base::log::kMaxTextBytes);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["fields"]["message"], cut);
  EXPECT_EQ(j["fields"]["value"], cut);
  EXPECT_EQ(j["fields"]["short"], "kept");
  EXPECT_EQ(j["fields"]["n"], 7);
  EXPECT_EQ(ring->tail(1), line.substr(0, line.size() - 1));
}

TEST_F(LogTest, DefaultFilterDropsDebugAndDebugDirectiveLetsItThrough) {
  base::log::install(nullptr, "info");
  base::log::debug("hidden");
  base::log::info("shown");
  EXPECT_EQ(capture_.lines.size(), 1u);
  // Replaces the filter in place: debug now passes, trace is still below the level, so the count
  // goes from 1 to 2.
  base::log::install(nullptr, "debug");
  base::log::debug("now shown");
  base::log::trace("still hidden");
  EXPECT_EQ(capture_.lines.size(), 2u);
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool allowed;
  };
  // A directive for a target wins over the bare level: with
  // "warn,vantrel_revazi_agent::server=trace" the server module passes at trace, while its parent
  // stays under warn. With no bare level, a target that no directive matches is refused, as
  // "other" is.
  const Case cases[] = {
      {"info", Level::Info, "vantrel_revazi_agent", true},
      {"info", Level::Debug, "vantrel_revazi_agent", false},
      {"WARN", Level::Info, "vantrel_revazi_agent", false},
      {"off", Level::Error, "vantrel_revazi_agent", false},
      {"warn,vantrel_revazi_agent::server=trace", Level::Trace, "vantrel_revazi_agent::server",
       true},
      {"warn,vantrel_revazi_agent::server=trace", Level::Info, "vantrel_revazi_agent", false},
      // a prefix matches whole module names only
      {"warn,vantrel_revazi_agent::serv=trace", Level::Info, "vantrel_revazi_agent::server", false},
      {"vantrel_revazi_agent=debug", Level::Debug, "vantrel_revazi_agent::core", true},
      {"vantrel_revazi_agent=debug", Level::Debug, "other", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.directives << " " << c.target;
  }
  // An unknown level name and a space inside a directive both make the parse fail.
  EXPECT_FALSE(Filter::parse("verbose=loud"));
  EXPECT_FALSE(Filter::parse("a b"));
}

TEST_F(LogTest, UnparsableFilterFallsBackToInfo) {
  base::log::install(nullptr, "=nonsense=");
  base::log::debug("hidden");
  base::log::info("shown");
  EXPECT_EQ(capture_.lines.size(), 1u);
}

// Work run on a thread of its own holds its lines; they come out where the caller writes them, in
// their order, and reach the ring only then. Another thread's lines are not held meanwhile.
TEST_F(LogTest, HeldLinesComeOutWhereTheyAreWritten) {
  auto ring = std::make_shared<base::LogCaptures>(200);
  base::log::install(ring, "info");
  std::vector<std::string> held;
  // The hold covers the thread that creates it, so it is made inside the lambda. Joining at once
  // means the main thread reads held and the sink's vector only after the other thread has ended.
  std::thread([&] {
    base::log::HeldLines hold;
    base::log::info("side one");
    base::log::debug("side filtered");
    base::log::info("side two");
    // Taking the lines also ends the holding: the next line goes straight to the sink and so comes
    // first in the expected order. The debug line is not among those taken, as the filter drops
    // it.
    held = hold.take();
    base::log::info("side after take");
  }).join();
  base::log::info("main first");
  base::log::write_held(held);
  base::log::info("main last");

  std::vector<std::string> messages;
  for (const auto& line : capture_.lines) {
    // 11 is the length of "message":" with its quotes and colon, so at is the first character of
    // the text. The search for the closing quote works because these messages contain no quotes.
    auto at = line.find("\"message\":\"") + 11;
    messages.push_back(line.substr(at, line.find('"', at) - at));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"side after take", "main first", "side one",
                                                "side two", "main last"}));
  const std::string tail = ring->tail(10);
  EXPECT_LT(tail.find("main first"), tail.find("side one"));
}

// Lines never taken are not lost: they are written when the hold ends.
TEST_F(LogTest, HeldLinesNotTakenAreWrittenAtTheEnd) {
  {
    // The inner block sets the moment the hold ends; the sink must be empty before its brace and
    // have the line after it.
    base::log::HeldLines hold;
    base::log::info("kept back");
    EXPECT_TRUE(capture_.lines.empty());
  }
  ASSERT_EQ(capture_.lines.size(), 1u);
  EXPECT_NE(capture_.lines[0].find("kept back"), std::string::npos);
  base::log::info("written at once");
  EXPECT_EQ(capture_.lines.size(), 2u);
}

}  // namespace
