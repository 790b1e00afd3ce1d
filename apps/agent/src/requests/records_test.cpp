// Behaviour of the request records beyond reading one value: the submission made from a
// confirmation, the apply decisions, the written snapshot list and the failure positions the
// turn engine reports to the model.
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/adaptive_params.hpp"
#include "requests/ai_params.hpp"
#include "requests/assistant_params.hpp"
#include "requests/bundle_params.hpp"
#include "requests/member_params.hpp"
#include "requests/print_params.hpp"

namespace requests {
namespace {

// Checks with EXPECT and not ASSERT, since ASSERT can only be used in a function that returns
// void. On broken JSON the test is marked failed but goes on with an empty value.
record::Value json(std::string_view text) {
  auto v = record::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : record::Value();
}

// A print confirmed for upload only must not start: the submission has to carry `start`,
// whose own default is true.
TEST(RequestRecords, ConfirmedSubmissionKeepsTheConfirmedStart) {
  // Both values are needed: true alone would also pass if start were never copied, because that is
  // the submission's own default.
  for (bool start : {false, true}) {
    // Doubled braces are literal ones to fmt; the single {} takes the bool, which prints as true
    // or false and so is valid JSON without quotes.
    auto confirm = record::from_value<ConfirmParams>(
        json(fmt::format(R"({{"printer_id":"p1","gcode_path":"/g/a.gcode","start":{},)"
                         R"("preset_ids":["x"],"parts":["cube"],"wait_ms":5000}})",
                         start)));
    ASSERT_TRUE(confirm.has_value()) << confirm.error().text();

    // parts and wait_ms are set in the confirmation although a submission has no member for them,
    // so the copy is tried with more than it can carry.
    const PrintSubmitParams submit = confirmed_submit_params(*confirm);
    EXPECT_EQ(submit.start, start);
    EXPECT_EQ(submit.printer_id, "p1");
    EXPECT_EQ(submit.gcode_path, "/g/a.gcode");
    EXPECT_FALSE(submit.remote_name.has_value());
    EXPECT_EQ(submit.preset_ids, std::vector<std::string>{"x"});
    // Neither value exists in a confirmation, so both must still be none after the copy.
    EXPECT_FALSE(submit.gcode_contents.has_value());
    EXPECT_FALSE(submit.project_hash.has_value());
  }
}

TEST(RequestRecords, ConfirmedSubmissionCarriesTheRemoteName) {
  // Built in code and not read from JSON, so start holds the struct's initialiser, false.
  ConfirmParams confirm;
  confirm.printer_id = "p1";
  confirm.gcode_path = "/g/a.gcode";
  confirm.remote_name = "plate 1.gcode";
  const PrintSubmitParams submit = confirmed_submit_params(confirm);
  EXPECT_EQ(submit.remote_name, "plate 1.gcode");
  // A fresh PrintSubmitParams would say true here; false can only have come from the confirmation.
  EXPECT_FALSE(submit.start);
}

TEST(RequestRecords, OnlyTheExactTakeVendorDecisionCounts) {
  // Two presets are filed: the first under small letters with four decisions, the second under
  // capitals with one. The second shows that the spelling of the id matters, as its decision is a
  // valid take_vendor.
  auto inputs = record::from_value<ApplyInputs>(json(R"({"bundle_id":"b","per_key_decisions":{
      "6f0c1a52-3c1d-4b8e-9a57-0c2f6a1b9e11":
        {"a":"take_vendor","b":"TAKE_VENDOR","c":"take_vendor ","d":"keep_user"},
      "6F0C1A52-3C1D-4B8E-9A57-0C2F6A1B9E12": {"a":"take_vendor"}}})"));
  ASSERT_TRUE(inputs.has_value()) << inputs.error().text();
  const std::string lower = "6f0c1a52-3c1d-4b8e-9a57-0c2f6a1b9e11";
  // Each row asks for one preset and one key. Only the first may be true; the others each differ
  // from it in one respect, so a looser comparison of decision or id breaks a row that names the
  // cause.
  const struct {
    std::string preset;
    std::string key;
    bool takes;
  } cases[] = {
      {lower, "a", true},
      {lower, "b", false},  // case counts
      {lower, "c", false},  // no trimming
      {lower, "d", false},  // any other decision keeps the user's value
      {lower, "e", false},  // no decision at all
      {"6f0c1a52-3c1d-4b8e-9a57-0c2f6a1b9e12", "a", false},  // filed under capitals
      {"6f0c1a523c1d4b8e9a570c2f6a1b9e11", "a", false},      // id without hyphens
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inputs->takes_vendor(c.preset, c.key), c.takes) << c.preset << " " << c.key;
  }
}

TEST(RequestRecords, SnapshotListWithABadPathFailsAsAWhole) {
  // The first entry is sound and the second is not, so the test can tell a bad entry that is
  // skipped from one that fails the whole list.
  std::vector<BundleSnapshot> list(2);
  list[0].snapshot_path = "/data/state/ok";
  list[0].created_at = record::DateTime::from_unix(1740830400);
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, while a file path on Linux may hold
  // them.
  list[1].snapshot_path = std::string("/data/state/\xff\xfe");
  list[1].created_at = record::DateTime::from_unix(1740830400, 250'000'000);

  // Written alone, the good entry succeeds, which pins the later failure on its neighbour. A time
  // on a full second is written without a fraction, and the manifest that was never set as null.
  auto one = record::write_value(list[0]);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(
      record::to_compact(*one),
      R"({"created_at":"2025-03-01T12:00:00Z","manifest":null,"snapshot_path":"/data/state/ok"})");

  // No partial list comes back: the result holds the error and nothing of the first entry.
  auto all = record::write_value(list);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message, "path contains invalid UTF-8 characters");
}

TEST(RequestRecords, MacroArgumentsBuiltInCodeKeepTheirForm) {
  AdaptiveAction::ExecuteMacro macro;
  macro.name = "HEAT";
  // An integer and a double of equal value are set side by side to show that the kind of number
  // survives: 3 is written as 3, and 3.0 as 3.0.
  macro.args["count"].v = std::int64_t{3};
  macro.args["temp"].v = 3.0;
  // JSON has no infinity, so null is expected in its place and the other arguments are still
  // written.
  macro.args["bad"].v = std::numeric_limits<double>::infinity();
  AdaptiveAction action{macro};
  // Keys come out sorted at both levels, so the expected text does not follow the order in which
  // the arguments were set.
  EXPECT_EQ(record::to_compact(record::to_value(action)),
            R"({"args":{"bad":null,"count":3,"temp":3.0},"name":"HEAT","type":"ExecuteMacro"})");
}

// The turn engine reports a failed tool argument read with the place it failed at.
TEST(RequestRecords, ToolArgumentFailuresCarryTheirPosition) {
  // path joins member names with dots and gives list positions from zero, so parts[0].copies is
  // the copies of the first part. The second row also shows that variant names are matched with
  // their case.
  const struct {
    std::string_view text;
    std::string message;
    std::string path;
  } cases[] = {
      {R"({"parts":[{"part_id":"p1","copies":-1}]})", "invalid value: integer `-1`, expected u32",
       "parts[0].copies"},
      {R"({"parts":[{"part_id":"p1","orientation":"AUTO"}]})",
       "unknown variant `AUTO`, expected `auto` or `as_is`", "parts[0].orientation"},
  };
  for (const auto& c : cases) {
    // The tracked read is used because the test compares error().path as well as the message.
    auto r = record::from_value_tracked<PlacePartsArgs>(json(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().path, c.path);
  }
  // The first change has no source and gets through; the second has one and fails. The index 1 in
  // the path shows that the position moves along the list and does not stay at its start.
  auto changes = record::from_value_tracked<SetSettingsArgs>(
      json(R"({"changes":[{"key":"a","value":1},{"key":"b","value":2,"source":"user"}]})"));
  ASSERT_FALSE(changes.has_value());
  EXPECT_EQ(changes.error().path, "changes[1].source");
}

// `n` copies of `element` as a JSON array; `n` members named k0, k1, ... as a JSON object.
std::string repeated(std::size_t n, std::string_view element) {
  // The comma goes before each element but the first, so repeated(2, "1") gives [1,1] and n = 0
  // gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(element);
  return out + "]";
}
// The index in the name keeps the members distinct, so n members are n entries once read:
// members(2, "1") gives {"k0":1,"k1":1}.
std::string members(std::size_t n, std::string_view value) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}\"k{}\":{}", i ? "," : "", i, value);
  return out + "}";
}

// Empty when read, else "<path>: <message>".
template <class T>
std::string read_tracked(record::Value v) {
  // A failure always contains ": ", even with an empty path and message, so it cannot be mistaken
  // for the empty string that stands for success.
  auto r = record::from_value_tracked<T>(std::move(v));
  return r ? std::string() : r.error().path + ": " + r.error().message;
}

// What the window answers a turn and what the model puts in a tool call is read up to its bound
// and refused one past it, with the bound and the place named; the preset selections, macro
// arguments and apply decisions a caller sends are bounded the same way by their entries.
TEST(RequestRecords, EveryListOfAnAnswerOrAToolCallIsBounded) {
  // Here the outer read succeeds even when the selection is too long, and the failure is kept in
  // presets.read. That error is taken without a path, so the name is put in front by hand to match
  // the other rows. If the outer read itself failed, value() would throw.
  const auto presets = [](record::Value v) {
    const auto p = record::from_value<ConfirmPresetsParams>(std::move(v)).value();
    return p.presets.read ? std::string() : "presets: " + p.presets.read.error().message;
  };
  // Some of the functions in the table hold these two strings by reference, so they must be
  // declared before the table and live as long as it does.
  const std::string obj = R"({"part_id":"p","object_id":"o"})";
  const std::string step = R"({"id":"s"})";
  // A row has the bound, a function that builds params of a given size, the reader, and the place
  // the error must name. entries is true for objects read as maps, whose message counts entries
  // instead of elements.
  const struct {
    std::size_t bound;
    std::function<std::string(std::size_t)> text;  // the params with n elements or entries
    std::function<std::string(record::Value)> read;
    std::string path;
    bool entries = false;
  } cases[] = {
      {kMaxWindowAnswerList,
       [&](std::size_t n) { return R"({"objects":)" + repeated(n, obj) + "}"; },
       read_tracked<Imported>, "objects"},
      {kMaxWindowAnswerList,
       [](std::size_t n) {
         return R"({"failed":)" + repeated(n, R"({"part_id":"p","error":"e"})") + "}";
       },
       read_tracked<Imported>, "failed"},
      {kMaxWindowAnswerList,
       [](std::size_t n) {
         return R"({"fits":true,"objects":)" + repeated(n, R"({"object_id":"o","name":"n"})") + "}";
       },
       read_tracked<Placed>, "objects"},
      {kMaxWindowAnswerList,
       [](std::size_t n) {
         return R"({"part_ref":"r","rejected_steps":[],"failed_steps":[],"object_ids":)" +
                repeated(n, R"("o")") + "}";
       },
       read_tracked<BuildAnswer>, "object_ids"},
      {kMaxWindowAnswerList,
       [&](std::size_t n) {
         // The other lists of the answer are given but empty, so only the list under test can be
         // too long.
         return R"({"part_ref":"r","object_ids":[],"failed_steps":[],"rejected_steps":)" +
                repeated(n, step) + "}";
       },
       read_tracked<BuildAnswer>, "rejected_steps"},
      {kMaxWindowAnswerList,
       [&](std::size_t n) {
         return R"({"part_ref":"r","object_ids":[],"rejected_steps":[],"failed_steps":)" +
                repeated(n, step) + "}";
       },
       read_tracked<BuildAnswer>, "failed_steps"},
      {kMaxWindowAnswerList,
       [](std::size_t n) {
         return R"({"part_ref":"r","size_mm":[1,2,3],"manifold":true,"max_overhang_deg":0,)"
                R"("per_part":)" +
                repeated(n, R"({"object_id":"o","bodies":1,"skipped_op_ids":[]})") + "}";
       },
       read_tracked<Measured>, "per_part"},
      {kMaxWindowAnswerList,
       [](std::size_t n) {
         // Only the inner list grows: per_part keeps one element, so its own bound is not touched
         // and the path has to lead through per_part[0].
         return R"({"part_ref":"r","size_mm":[1,2,3],"manifold":true,"max_overhang_deg":0,)"
                R"("per_part":[{"object_id":"o","bodies":1,"skipped_op_ids":)" +
                repeated(n, R"("op")") + "}]}";
       },
       read_tracked<Measured>, "per_part[0].skipped_op_ids"},
      {kMaxWindowAnswerList,
       [](std::size_t n) { return R"({"applied":)" + repeated(n, R"("k")") + "}"; },
       read_tracked<WindowAnswer>, "applied"},
      {kMaxWindowAnswerList,
       [](std::size_t n) {
         return R"({"applied":[],"rejected":)" + repeated(n, R"({"key":"k","why":"w"})") + "}";
       },
       read_tracked<WindowAnswer>, "rejected"},
      {kMaxToolArgList,
       [](std::size_t n) { return R"({"parts":)" + repeated(n, R"({"part_id":"p"})") + "}"; },
       read_tracked<PlacePartsArgs>, "parts"},
      {kMaxToolArgList, [](std::size_t n) { return R"({"keys":)" + repeated(n, R"("k")") + "}"; },
       read_tracked<DescribeSettingsArgs>, "keys"},
      {kMaxToolArgList,
       [](std::size_t n) {
         return R"({"changes":)" + repeated(n, R"({"key":"k","value":1})") + "}";
       },
       read_tracked<SetSettingsArgs>, "changes"},
      {kMaxToolArgList,
       [](std::size_t n) {
         return R"({"object_id":"o","changes":)" + repeated(n, R"({"key":"k","value":1})") + "}";
       },
       read_tracked<SetObjectSettingsArgs>, "changes"},
      {kMaxToolArgList,
       [](std::size_t n) { return R"({"question":"q","options":)" + repeated(n, R"("o")") + "}"; },
       read_tracked<AskUserArgs>, "options"},
      {kMaxToolArgList,
       [](std::size_t n) {
         return R"({"summary":"s","added":)" + repeated(n, R"({"what":"w","why":"y"})") + "}";
       },
       read_tracked<FinishArgs>, "added"},
      {kMaxToolArgList,
       [](std::size_t n) {
         return R"({"dimensions":)" + repeated(n, R"({"name":"d","value":1,"tolerance_mm":0.1})") +
                "}";
       },
       read_tracked<Spec>, "dimensions"},
      {kMaxMacroArgs,
       [](std::size_t n) {
         // The arguments belong to one variant of the action, and the path names that variant,
         // ExecuteMacro, ahead of the member.
         return R"({"type":"ExecuteMacro","name":"HEAT","args":)" + members(n, "1") + "}";
       },
       read_tracked<AdaptiveAction>, "ExecuteMacro.args", true},
      {kMaxPresetSelection, [](std::size_t n) { return R"({"presets":)" + members(n, "1") + "}"; },
       presets, "presets", true},
      {kMaxDecisionPresets,
       [](std::size_t n) {
         // Each preset gets an empty object, so this row meets only the bound on presets; the row
         // after it uses a single preset, "u", and meets the bound on keys within it.
         return R"({"bundle_id":"b","per_key_decisions":)" + members(n, "{}") + "}";
       },
       read_tracked<ApplyInputs>, "per_key_decisions", true},
      {kMaxDecisionKeys,
       [](std::size_t n) {
         return R"({"bundle_id":"b","per_key_decisions":{"u":)" + members(n, R"("take_vendor")") +
                "}}";
       },
       read_tracked<ApplyInputs>, "per_key_decisions.u", true},
  };
  for (const auto& c : cases) {
    // The pair pins the limit from both sides: n equal to the bound must read, and one more must
    // fail. A check written with the wrong comparison would break one of the two.
    const std::string at = c.text(c.bound);
    EXPECT_EQ(c.read(json(at)), "") << at.substr(0, 120);
    const std::string past = c.text(c.bound + 1);
    // The message gives the bound and not the length that was sent. The input is cut to 120
    // characters in the output, as a full one would bury the failure.
    EXPECT_EQ(c.read(json(past)), fmt::format("{}: invalid length, expected at most {} {}", c.path,
                                              c.bound, c.entries ? "entries" : "elements"))
        << past.substr(0, 120);
  }
}

TEST(RequestRecords, FeedbackReportKeepsItsOrderAndLeavesOutWhatIsNotGiven) {
  // The raw strings of this test use the js delimiter because the expected bodies contain
  // "(x86_64)" followed by a quote, and that pair of characters would end a plain raw string.
  const record::Value build = json(R"js({"version":"0.1.0"})js");
  // The three rows go from the least a report can hold to the fullest. With no host log the member
  // is left out, while an empty agent log and a null binary are still written. In the last row the
  // log passed as an argument replaces "raw", the real build replaces "fake", and z, which the
  // agent does not set, stays.
  const struct {
    std::string_view params;
    std::optional<std::string> host_log;
    record::Value binary;
    std::string body;
  } cases[] = {
      {R"js({"comment":"c"})js", std::nullopt, nullptr,
       R"js({"comment":"c","mime":"image/png","os":"Linux 6.1 (x86_64)","agent_log":"",)js"
       R"js("meta":{"agent_binary":null,"agent_build":{"version":"0.1.0"}}})js"},
      // A meta that is no object is dropped; platform joins meta.
      {R"js({"comment":"c","screenshot_png_base64":null,"platform":"win","meta":[1]})js",
       std::nullopt, nullptr,
       R"js({"comment":"c","mime":"image/png","os":"Linux 6.1 (x86_64)","agent_log":"",)js"
       R"js("meta":{"agent_binary":null,"agent_build":{"version":"0.1.0"},"platform":"win"}})js"},
      // The agent's own members replace the interface's.
      {R"js({"comment":"c","screenshot_png_base64":"iVBO","app_version":"2.0","printer":"P",)js"
       R"js("profile":"F","host_log":"raw","meta":{"agent_build":"fake","z":1}})js",
       "<EMAIL>", json(R"js({"sha256":"ab"})js"),
       R"js({"comment":"c","screenshot_base64":"iVBO","mime":"image/png","app_version":"2.0",)js"
       R"js("os":"Linux 6.1 (x86_64)","printer":"P","profile":"F","agent_log":"",)js"
       R"js("host_log":"<EMAIL>","meta":{"agent_binary":{"sha256":"ab"},)js"
       R"js("agent_build":{"version":"0.1.0"},"z":1}})js"},
  };
  // Each row goes through the same two steps: the params are read from JSON, then the report is
  // made from them.
  for (const auto& c : cases) {
    auto params = record::from_value<FeedbackSubmitParams>(json(c.params));
    ASSERT_TRUE(params.has_value()) << params.error().text();
    // The params are moved in and must not be used afterwards. The system name and the agent log
    // are the same for all rows; only the host log and the binary vary.
    auto report = make_feedback_report(std::move(*params), "Linux 6.1 (x86_64)", "", c.host_log,
                                       build, c.binary);
    // Compared as text, not as a value, so the order of the members counts too: comment comes
    // first and meta last, which a sorted form would not give.
    EXPECT_EQ(record::to_text(report), c.body);
  }
}

}  // namespace
}  // namespace requests
