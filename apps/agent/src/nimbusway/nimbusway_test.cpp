/*
 * Checks the parts of a NimbusWay call on literal inputs: error texts and retries, request bodies,
 * event stream frames, reply records and the status check. Expected values are mostly whole texts,
 * with key order, line and column, so a reworded message or a changed field table fails here. The
 * stream tests follow the reader's order of calls: feed until it returns false, then finish once
 * for the reply or the error.
 */
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "nimbusway/bodies.hpp"
#include "nimbusway/client.hpp"
#include "nimbusway/error.hpp"
#include "nimbusway/replies.hpp"
#include "nimbusway/stream.hpp"
#include "record/json.hpp"
#include "record/record.hpp"

namespace nimbusway {
namespace {

using nlohmann::json;

TEST(NimbusWayError, TextsAndRetry) {
  EXPECT_EQ(NimbusWayError::not_signed_in().text(),
            "not signed in (call agent.identity.signIn first)");
  EXPECT_EQ(NimbusWayError::server(502, "boom").text(), "server returned 502: boom");
  // Each row pairs an error with its retry answer. The two 503 rows differ only in the body, which
  // shows that the body decides there, while 429 is below 500 and is refused.
  struct Case {
    NimbusWayError e;
    bool retry;
  } cases[] = {
      {NimbusWayError::server(502, ""), true},
      {NimbusWayError::server(503, R"({"error":"ai_unavailable"})"), false},
      {NimbusWayError::server(503, "down"), true},
      {NimbusWayError::server(429, ""), false},
      {NimbusWayError::http("x"), true},
      {NimbusWayError::decode("stream ended without a done frame"), true},
      {NimbusWayError::decode("other"), false},
      {NimbusWayError::not_signed_in(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable(c.e), c.retry) << c.e.text();
  // The defaulted equality compares kind, text and status together, so the mapped error must also
  // carry an empty text and status 0.
  EXPECT_EQ(map_call_error(identity::IdentityError(identity::IdentityError::Kind::NotSignedIn)),
            NimbusWayError::not_signed_in());
  EXPECT_EQ(map_call_error(identity::IdentityError::storage("x")).text(),
            "identity error: token storage error: x");
}

TEST(NimbusWayText, Truncation) {
  // A text of exactly the limit stays whole. One byte more is cut to 1000 bytes and gets the three
  // dots on top, 1003 bytes in all.
  EXPECT_EQ(truncate_text(std::string(1000, 'a'), 1000), std::string(1000, 'a'));
  EXPECT_EQ(truncate_text(std::string(1001, 'a'), 1000), std::string(1000, 'a') + "...");
  // The two bytes of "é" are bytes 1000 and 1001, so a cut at 1000 would split it; the character
  // goes and 999 bytes remain before the dots.
  EXPECT_EQ(truncate_text(std::string(999, 'a') + "é", 1000), std::string(999, 'a') + "...");
  // One invalid byte turns into the three-byte replacement character, which still fits the limit
  // of 10.
  EXPECT_EQ(truncate_text("\xff", 10), "\xEF\xBF\xBD");
}

TEST(NimbusWayBodies, KeysAndModifiers) {
  // The absent screenshot is still sent as a null key, unlike the optional values of the suggest
  // body below.
  EXPECT_EQ(record::to_compact(verify_part_body({}, {}, json(nullptr), std::nullopt)),
            R"({"requirements":[],"screenshot":null})");
  // The modifiers wrap one another, each taking a body and returning it with its key added. Keys
  // come out in alphabetical order whatever the order of the calls.
  auto chat = set_stream_flag(add_capabilities(
      geometry_chat_body({json{{"role", "user"}}}, "ru", json{{"id", 1}}, "m"), {"a", "b"}));
  EXPECT_EQ(record::to_compact(chat),
            R"({"capabilities":["a","b"],"locale":"ru","messages":[{"role":"user"}],"model":"m",)"
            R"("printer":{"id":1},"stream":true})");
  // Absent options, a false snapshot flag and an empty capability list leave no key behind, so
  // only the prompt and the stream flag remain.
  auto suggest = set_stream_flag(add_capabilities(
      add_program_snapshot(
          geometry_suggest_body("bracket", std::nullopt, std::nullopt, {}, std::nullopt), false),
      {}));
  EXPECT_EQ(record::to_compact(suggest), R"({"prompt":"bracket","stream":true})");
  // A body that is not an object comes back unchanged, as there is no place for a key.
  EXPECT_EQ(set_stream_flag(json::array()), json::array());
  // The fourth value is cycle_id, and turn_id is made from it, not from "turn". The slash and the
  // two-byte "ц" become one underscore each, so replacement goes by character; 4 + 70 characters
  // are then cut to 64, which leaves 60 of the x.
  ModelCallRequest req{{}, json(nullptr), "turn", "ab/ц" + std::string(70, 'x'), "ru"};
  const std::string text = assistant_turn_body(req);
  const json body = *record::parse(text);
  EXPECT_EQ(body["turn_id"], "ab__" + std::string(60, 'x'));
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(text.substr(0, 40), R"({"context":null,"locale":"ru","messages")");
  // With an empty cycle_id the key is left out altogether rather than sent as an empty string.
  req.cycle_id.clear();
  EXPECT_FALSE(record::parse(assistant_turn_body(req))->contains("turn_id"));
}

TEST(NimbusWayStream, FramesAndFields) {
  // Only "\n\n" ends a frame. The first frame is taken out of the buffer; "\r\n\r\n" holds no two
  // adjacent newlines, so everything after the first frame waits for more input.
  std::string buffer = "event: a\ndata: 1\n\nevent: b\r\n\r\nevent: c\n";
  auto frames = take_sse_frames(buffer);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(buffer, "event: b\r\n\r\nevent: c\n");
  // The comment and id lines do not disturb the result, the event name is trimmed, and a second
  // data line replaces the first instead of being joined to it.
  auto fields = read_sse_fields(": comment\nid: 3\nevent:  done \ndata: {\"a\":1}\ndata: [2]\n\n");
  EXPECT_EQ(fields.event, "done");
  EXPECT_EQ(fields.data, "[2]");
  // A done frame without readable data is an error, because the reply's end depends on it, while a
  // frame of an unknown event is skipped as a success holding no value.
  auto bad = parse_stream_frame("event: done\n\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "decode error: done frame with unreadable data: event: done");
  auto skipped = parse_stream_frame("event: other\n\n");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());
  EXPECT_FALSE(parse_sse_frame("data: 1\n\n").has_value());
  // A message that is not a string falls back to a fixed text, and the failure is reported as
  // status 502.
  EXPECT_EQ(provider_error(json{{"message", 3}}).text(),
            "server returned 502: AI provider request failed");
  // Zero is a real limit and must stay distinct from an absent one; negative and fractional
  // numbers read as absent.
  EXPECT_EQ(read_marked_questions(json::parse(R"({"limits":{"marked_questions":0}})")), 0u);
  EXPECT_FALSE(read_marked_questions(json::parse(R"({"limits":{"marked_questions":-1}})")));
  EXPECT_FALSE(read_marked_questions(json::parse(R"({"limits":{"marked_questions":1.5}})")));
  // Arguments are expected as a string of JSON. An object in their place gives an empty string and
  // keeps the call, whereas an empty id rejects the whole call.
  auto call = parse_tool_call_frame(json::parse(R"({"id":"1","name":"n","arguments":{"x":1}})"));
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->arguments, "");
  EXPECT_FALSE(parse_tool_call_frame(json::parse(R"({"id":"","name":"n"})")).has_value());

  http::ResponseHead head;
  // Parameters after the media type are allowed, but the type itself is compared with regard to
  // case.
  head.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}};
  EXPECT_TRUE(is_event_stream(head));
  head.headers = {{"Content-Type", "Text/Event-Stream"}};
  EXPECT_FALSE(is_event_stream(head));
}

// The same stream split at every byte gives the same reply.
TEST(NimbusWayStream, ModelReplyIsIndependentOfChunking) {
  // Holds a keep-alive comment, an escaped character, a tool call and a delta after done. That
  // last delta must not reach the text or the callback.
  const std::string stream =
      "event: delta\ndata: {\"text\":\"Hel\"}\n\n: keep-alive\n\n"
      "event: delta\ndata: {\"text\":\"lo \\u0436\"}\n\n"
      "event: tool_call\ndata: {\"id\":\"t1\",\"name\":\"place\",\"arguments\":\"{}\"}\n\n"
      "event: done\ndata: {\"finish_reason\":\"stop\",\"limits\":{\"marked_questions\":2}}\n\n"
      "event: delta\ndata: {\"text\":\"ignored\"}\n\n";
  ModelCallRequest req{{}, json(nullptr), "t", "c", std::nullopt};
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    std::vector<std::string> deltas;
    ModelStreamReader reader(req, [&](std::string_view d) { deltas.emplace_back(d); });
    for (std::size_t i = 0; i < stream.size(); i += step) {
      // A false result means that the reader wants no more input; finish then tells whether that
      // was a complete reply or a failure.
      if (!reader.feed(std::string_view(stream).substr(i, step))) break;
    }
    auto reply = reader.finish();
    ASSERT_TRUE(reply.has_value()) << step;
    EXPECT_EQ(reply->text, "Hello ж");
    // One callback for each delta frame, however the bytes arrived: two entries even at a step of
    // 1.
    EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo ж"}));
    EXPECT_EQ(reply->tool_calls, (std::vector<StreamedToolCall>{{"t1", "place", "{}"}}));
    EXPECT_EQ(reply->finish_reason, "stop");
    EXPECT_EQ(reply->marked_questions, 2u);
  }
  // A null callback has to be accepted even when a delta arrives. Text alone does not complete a
  // reply, so finish fails with the one decode text that is_retryable accepts.
  ModelStreamReader ended(req, nullptr);
  ended.feed("event: delta\ndata: {\"text\":\"x\"}\n\n");
  EXPECT_EQ(ended.finish().error().text(), "decode error: stream ended without a done frame");
  ModelStreamReader failed(req, nullptr);
  // An error frame stops the feed at once, and finish hands out the stored error with the
  // provider's own message.
  EXPECT_FALSE(failed.feed("event: error\ndata: {\"message\":\"boom\"}\n\n"));
  EXPECT_EQ(failed.finish().error().text(), "server returned 502: boom");
}

TEST(NimbusWayStream, OversizedUnfinishedFrameEndsTheCall) {
  ModelCallRequest req{{}, json(nullptr), "t", "c", std::nullopt};
  ModelStreamReader reader(req, nullptr);
  // Each chunk is 1048576 bytes without a blank line, so nothing can be taken out of the buffer.
  // Eight chunks make exactly 8388608 bytes and the ninth 9437184, so feed must refuse by then.
  const std::string chunk(1 << 20, 'x');
  bool going = true;
  for (int i = 0; i < 9 && going; ++i) going = reader.feed(chunk);
  EXPECT_FALSE(going);
  EXPECT_EQ(reader.finish().error().text(),
            "decode error: event stream frame larger than 8388608 bytes");
}

TEST(NimbusWayReplies, Readers) {
  // The number 1 for truncated reads as false without failing the page, and the records may be of
  // mixed types. A missing records key does fail it.
  auto page = record::from_text<PrintRecordsPage>(R"({"records":[1,"a"],"truncated":1})");
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(page->truncated.value);
  EXPECT_TRUE(
      record::from_text<PrintRecordsPage>(R"({"records":[],"truncated":true})")->truncated.value);
  EXPECT_EQ(record::from_text<PrintRecordsPage>(R"({"truncated":true})").error().message,
            "missing field `records`");
  // Keys left out of the device and its vpn object keep their initial values, and even a reply
  // without devices is valid.
  auto devices = record::from_text<CloudDevicesResponse>(
      R"({"devices":[{"printer_serial":"S1","vpn":{"connected":true,"ip_address":"10.8.0.2"}}]})");
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(devices->devices[0].vpn.ip_address, "10.8.0.2");
  EXPECT_FALSE(devices->devices[0].vpn.online);
  EXPECT_TRUE(record::from_text<CloudDevicesResponse>("{}").has_value());
  // A default covers a missing key, not a null one: vpn is a plain struct, so null is a type
  // error.
  EXPECT_EQ(
      record::from_text<CloudDevicesResponse>(R"({"devices":[{"vpn":null}]})").error().message,
      "invalid type: null, expected struct CloudVpnDto");
  auto snapshot = record::from_text<ProfileSnapshotDto>(R"({"version":7})");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->version, 7);
  EXPECT_EQ(record::from_text<ProfileSnapshotDto>("{}").error().message, "missing field `version`");
  // 256 is one above the largest 8-bit value; it has to be refused, not wrapped to 0.
  EXPECT_EQ(record::from_text<RateProfileResponseDto>(R"({"my_rating":256})").error().message,
            "invalid value: integer `256`, expected u8");
  auto full = record::from_text<ProfilePackageFullDto>(
      R"({"uuid":"u","scope":"s","key":"k","name":"n","vendor_id":"v","version":1,"revision":2,)"
      R"("presets":[{"preset_uuid":"p","kind":"filament","role":"r","source":"s","name":"n","content":null}]})");
  // The content key is required, yet null is a valid value for it and is kept as null.
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->presets[0].content.is_null());
  EXPECT_EQ(record::from_text<ProfileSuggestResponse>(R"({"summary":"ok","changes":null})")
                .error()
                .message,
            "invalid type: null, expected a sequence");
}

// The suggestion reply as the agent reads it and writes it back to the slicer window: the one
// record the agent, its tests and record-probe share.
TEST(NimbusWayReplies, ProfileSuggestResponseReadAndWrittenBack) {
  struct Case {
    std::string_view body;
    std::string_view expected;  // the record written back, or the whole error text
  };
  // Success rows show the sorted keys, absent values as null, and an empty material_skills list
  // dropped on writing. The count 18446744073709551615 is the largest 64-bit value and must
  // survive without passing through a double. Columns point at the last character read: -1 ends at
  // column 36 and 3.0 at column 37. Array rows are matched by the order of the field table, where
  // summary is fourth, so three places are too few.
  const Case cases[] = {
      {R"({"summary":"ok"})",
       R"({"changes":[],"images_received":null,"model":null,"summary":"ok","usage":null})"},
      {R"({"summary":"ok","images_received":3,"material_skills":[],"usage":null})",
       R"({"changes":[],"images_received":3,"model":null,"summary":"ok","usage":null})"},
      {R"({"summary":"ok","images_received":18446744073709551615})",
       R"({"changes":[],"images_received":18446744073709551615,"model":null,"summary":"ok",)"
       R"("usage":null})"},
      {R"({"summary":"ok","images_received":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 36"},
      {R"({"summary":"ok","images_received":3.0})",
       "invalid type: floating point `3.0`, expected usize at line 1 column 37"},
      {R"({"summary":"ok","images_received":"3"})",
       "invalid type: string \"3\", expected usize at line 1 column 37"},
      // Only the summary's place is required in the array form; the rest take their defaults.
      {R"([null,[],null,"s"])",
       R"({"changes":[],"images_received":null,"model":null,"summary":"s","usage":null})"},
      {R"([null,[],2,"s",[],"m"])",
       R"({"changes":[],"images_received":2,"model":"m","summary":"s","usage":null})"},
      {R"([null,[],null])",
       "invalid length 3, expected struct ProfileSuggestResponse with 7 elements at line 1 "
       "column 14"},
      // A suggestion in the array form needs all five places, null or not.
      {R"({"summary":"s","changes":[["k",1,2,null,"high"]]})",
       R"({"changes":[{"confidence":"high","key":"k","new":2,"old":1,"reason":null}],)"
       R"("images_received":null,"model":null,"summary":"s","usage":null})"},
      {R"({"summary":"s","changes":[["k",1,2,null]]})",
       "invalid length 4, expected struct ProfileSuggestion with 5 elements at line 1 column 40"},
      {R"({"summary":"s","changes":[{"key":"k","old":null,"new":{"b":1,"a":2}}]})",
       R"({"changes":[{"confidence":null,"key":"k","new":{"a":2,"b":1},"old":null,)"
       R"("reason":null}],"images_received":null,"model":null,"summary":"s","usage":null})"},
      {R"({"summary":"s","material_skills_status":"ready","material_skills":[{"m":1}]})",
       R"({"changes":[],"images_received":null,"material_skills":[{"m":1}],)"
       R"("material_skills_status":"ready","model":null,"summary":"s","usage":null})"},
  };
  // One comparison serves both outcomes: a failed read yields its error text, a good one the
  // record written back, so an unexpected success or failure also shows up as a text difference.
  for (const auto& c : cases) {
    auto read = record::from_text<ProfileSuggestResponse>(c.body);
    std::string got;
    if (!read) {
      got = read.error().text();
    } else {
      auto written = record::write_value(*read);
      ASSERT_TRUE(written.has_value()) << c.body;
      got = record::to_compact(*written);
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

TEST(NimbusWayClient, ReplyStep) {
  http::Response r;
  // 204 passes the status check, but its empty body is not JSON, so the call ends as Decode and
  // not as Server.
  r.status = 204;
  EXPECT_EQ(check_status(r).error().kind(), NimbusWayError::Kind::Decode);
  r.status = 200;
  // Blanks around the value are accepted; a second value after the first is not, and the error
  // names column 3, where the 2 stands.
  r.body = " [1] ";
  EXPECT_EQ(check_status(r).value(), json::array({1}));
  r.body = "1 2";
  EXPECT_EQ(check_status(r).error().text(),
            "decode error: trailing characters at line 1 column 3; body=1 2");
  r.status = 404;
  // The status is judged before the body is read, so a body that is not JSON still gives Server.
  // 5000 bytes are kept as 1000 and the dots.
  r.body = std::string(5000, 'x');
  auto e = check_status(r).error();
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.detail(), std::string(1000, 'x') + "...");
}

}  // namespace
}  // namespace nimbusway
