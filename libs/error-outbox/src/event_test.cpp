/*
 * Pins the file format, the caps and the wire form of an error event. Most cases start from
 * kRequired, the smallest text that reads, and add keys through with(). The resulting event is
 * then written again, capped or turned into its wire value.
 */
#include "error_outbox/event.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using error_outbox::ErrorEvent;
using error_outbox::from_file_text;
using error_outbox::to_file_text;

// Must end with the closing brace, since with() inserts just before the last character.
const char* kRequired =
    R"({"event_id":"e1","occurred_at":"2026-01-01T00:00:00.000Z","app":"revazi",)"
    R"("kind":"agent_error","message":"m","platform":{"os":"linux","arch":"x86_64"},)"
    R"("install_id":"i","session_id":"s"})";

std::string with(std::string_view extra) {
  std::string text = kRequired;
  text.insert(text.size() - 1, std::string(",") + std::string(extra));
  return text;
}

TEST(ErrorEvent, EightRequiredKeysReadWithDefaultsAndWriteInDeclaredOrder) {
  auto event = from_file_text(kRequired);
  ASSERT_TRUE(event) << event.error();
  EXPECT_TRUE(event->context.empty());
  EXPECT_EQ(event->suppressed, 0u);
  EXPECT_FALSE(event->attach_agent_log);
  EXPECT_FALSE(event->code || event->stack || event->logs);
  EXPECT_EQ(to_file_text(*event),
            R"({"event_id":"e1","occurred_at":"2026-01-01T00:00:00.000Z","app":"revazi",)"
            R"("kind":"agent_error","message":"m","context":{},"versions":{},)"
            R"("platform":{"os":"linux","arch":"x86_64"},"install_id":"i","session_id":"s",)"
            R"("suppressed":0,"attach_agent_log":false})");
}

TEST(ErrorEvent, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A repeated field of the event is refused, while a repeated key inside `context` is accepted
  // and the last value wins. Null suits an optional field but not a map. 1e3 is refused although
  // it is a whole number, and only white space may follow the document.
  const Case cases[] = {
      {with(R"("kind":"again")"), false},
      {with(R"("code":null)"), true},
      {with(R"("context":null)"), false},
      {with(R"("suppressed":-1)"), false},
      {with(R"("suppressed":1.5)"), false},
      {with(R"("suppressed":1e3)"), false},
      {with(R"("suppressed":18446744073709551615)"), true},
      {with(R"("extra":[1,2],"logs":{"x":[1],"agent":"a"})"), true},
      {with(R"("context":{"a":1,"a":2})"), true},
      {std::string(kRequired) + " \n", true},
      {std::string(kRequired) + "x", false},
      {R"({"event_id":"e1"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_file_text(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(from_file_text(with(R"("suppressed":18446744073709551615)"))->suppressed,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(from_file_text(with(R"("context":{"a":1,"a":2})"))->context.at("a"), 2);
}

TEST(ErrorEvent, NestingDeeperThan127IsRefused) {
  auto nest = [](int levels) {  // levels counts the event object itself
    std::string v = "1";
    // The event and its `context` object are two of the levels, so nest(127) wraps the number in
    // 125 arrays.
    for (int i = 0; i < levels - 2; ++i) v = "[" + v + "]";
    return with(R"("context":{"a":)" + v + "}");
  };
  EXPECT_TRUE(from_file_text(nest(127)));
  EXPECT_FALSE(from_file_text(nest(128)));
}

TEST(ErrorEvent, CapsCutOnCharacterBoundaries) {
  ErrorEvent e = *from_file_text(kRequired);
  std::string two_byte = "\xD0\x96";  // Ж
  for (int i = 0; i < 3000; ++i) e.message += two_byte;
  e.message = e.message.substr(1);                     // "m" dropped: 3000 two-byte characters
  e.stack = std::string(16383, 's') + "\xE2\x82\xAC";  // 16386 bytes, last one three bytes
  e.logs = error_outbox::ErrorLogs{std::string(39998, 'a') + two_byte, std::string(32768, 'h')};
  // Puts the character at bytes 7231 and 7232 of 40000. The tail would start at 7232, its second
  // byte, so the cut moves to 7233 and 32767 bytes remain.
  e.logs->agent->replace(40000 - 32768 - 1, 2, two_byte);  // a character across the cut
  ErrorEvent c = e.capped();
  // 2048 characters of two bytes each.
  EXPECT_EQ(c.message.size(), 4096u);
  // The last character would end at byte 16386, beyond the cap of 16384, so it is left out whole.
  EXPECT_EQ(c.stack->size(), 16383u);
  EXPECT_LE(c.logs->agent->size(), 32768u);
  EXPECT_NE(static_cast<unsigned char>(c.logs->agent->front()) & 0xC0, 0x80);
  // Exactly at the cap, so nothing is cut.
  EXPECT_EQ(c.logs->host->size(), 32768u);
}

TEST(ErrorEvent, WireFormSortsKeysAndHandlesLogs) {
  ErrorEvent e = *from_file_text(with(R"("logs":{"agent":"stored","host":"h"})"));
  auto no_logs = e.to_wire_value(std::nullopt, false);
  EXPECT_FALSE(no_logs.contains("logs"));
  EXPECT_FALSE(no_logs.contains("attach_agent_log"));
  EXPECT_EQ(no_logs.begin().key(), "app");
  EXPECT_EQ(no_logs["platform"].begin().key(), "arch");

  e.attach_agent_log = true;
  auto attached = e.to_wire_value(std::string("tail"), true);
  // The tail passed in replaces the stored agent log, and the host log stays.
  EXPECT_EQ(attached["logs"], (record::Value{{"agent", "tail"}, {"host", "h"}}));
  e.logs->host.reset();
  // The flag is still set and no tail is given, so the stored agent log is not sent; with the host
  // log gone too, nothing remains.
  EXPECT_FALSE(e.to_wire_value(std::nullopt, true).contains("logs"));

  ErrorEvent empty_logs = *from_file_text(with(R"("logs":{})"));
  ASSERT_TRUE(empty_logs.logs);
  // The file keeps an empty `logs` object apart from an absent one; the wire form leaves out both.
  EXPECT_NE(to_file_text(empty_logs).find(R"("logs":{})"), std::string::npos);
  EXPECT_FALSE(empty_logs.to_wire_value(std::nullopt, true).contains("logs"));
}

}  // namespace
