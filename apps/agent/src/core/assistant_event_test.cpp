// The JSON form of the assistant's events: sorted keys, and the keys left out or written as null.
#include "core/assistant_event.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "record/json.hpp"

namespace core {
namespace {

namespace ev = assistant_event;

// Serialises through the same two steps for each case, so the comparison covers the whole string:
// key order, left-out keys and nulls are all checked at once.
std::string text(AssistantEvent e) { return record::to_compact(to_value(e)); }

// Each row pairs an event with its exact compact JSON. Keys come out in alphabetical order
// whatever the order of the struct's members, so adding a field to an event puts its key in the
// middle of these strings, not at the end.
TEST(AssistantEventTest, EachKindIsWrittenWithSortedKeysAndItsPresenceRules) {
  // Built with role before content, while the expected texts show content first: the sorting
  // reaches into nested objects too.
  const auto user = nlohmann::json{{"role", "user"}, {"content", "hi"}};
  struct Case {
    const char* name;
    AssistantEvent event;
    const char* want;
  };
  // The rows come in pairs where presence matters. A step's detail of nullopt drops the key, but a
  // JSON null held in it is written as null. Unset why, view and mark of a question are left out,
  // while empty options and messages stay as []. Of the three variants, no overhang gives no key,
  // infinity gives null because JSON has no such number, and 45.5 is written as it is. An unset
  // limit is dropped, but a limit with no fields set is written as {}.
  const Case cases[] = {
      {"text", {"t1", ev::Text{"Hel"}}, R"({"delta":"Hel","kind":"text","turn_id":"t1"})"},
      {"step without detail",
       {"t1", ev::Step{"s1", "Slice", AssistantStepState::Running, std::nullopt}},
       R"({"kind":"step","label":"Slice","state":"running","step_id":"s1","turn_id":"t1"})"},
      {"step with a null detail",
       {"t1", ev::Step{"s1", "Slice", AssistantStepState::Done, nlohmann::json(nullptr)}},
       R"({"detail":null,"kind":"step","label":"Slice","state":"done","step_id":"s1","turn_id":"t1"})"},
      {"tool request",
       {"t1", ev::ToolRequest{"c1", "window.scene_state", nlohmann::json::object()}},
       R"({"args":{},"call_id":"c1","kind":"tool_request","name":"window.scene_state","turn_id":"t1"})"},
      {"bare question",
       {"t1", ev::Question{"Какой?", {}, {}, {}, {}, "t1", {user}}},
       R"({"cycle_id":"t1","kind":"question","messages":[{"content":"hi","role":"user"}],"options":[],"question":"Какой?","turn_id":"t1"})"},
      {"full question",
       {"t1", ev::Question{"Q", {"20", "30"}, "w", "top", nlohmann::json{1}, "c", {}}},
       R"({"cycle_id":"c","kind":"question","mark":[1],"messages":[],"options":["20","30"],"question":"Q","turn_id":"t1","view":"top","why":"w"})"},
      {"variants",
       {"t1", ev::Variants{"g",
                           std::nullopt,
                           {{"p", "n", "i", std::nullopt},
                            {"p", "n", "i", std::numeric_limits<double>::infinity()},
                            {"p", "n", "i", 45.5}},
                           "c",
                           {}}},
       R"({"cycle_id":"c","group":"g","items":[{"idea":"i","name":"n","part_ref":"p"},{"idea":"i","max_overhang_deg":null,"name":"n","part_ref":"p"},{"idea":"i","max_overhang_deg":45.5,"name":"n","part_ref":"p"}],"kind":"variants","messages":[],"turn_id":"t1"})"},
      {"finished",
       {"t1", ev::Finished{"Hello", {{"brim", "adhesion"}}, false, {}, {}}},
       R"({"added":[{"what":"brim","why":"adhesion"}],"kind":"finished","messages":[],"summary":"Hello","turn_id":"t1","unverified":false,"unverified_reasons":[]})"},
      {"failed without limit",
       {"t1", ev::Failed{AssistantFailureCode::Window, "m", std::nullopt, {}}},
       R"({"code":"window","kind":"failed","message":"m","messages":[],"turn_id":"t1"})"},
      {"failed with an empty limit",
       {"t1", ev::Failed{AssistantFailureCode::Limit, "m", QuotaLimitInfo{}, {}}},
       R"({"code":"limit","kind":"failed","limit":{},"message":"m","messages":[],"turn_id":"t1"})"},
      {"cancelled",
       {"t1", ev::Cancelled{{user}}},
       R"({"kind":"cancelled","messages":[{"content":"hi","role":"user"}],"turn_id":"t1"})"},
  };
  for (const auto& c : cases) {
    // The expectation is non-fatal, so one run reports each failing row, labelled by its name.
    EXPECT_EQ(text(c.event), c.want) << c.name;
  }
}

// Pins the code texts that end up under "code" in a failed event; renaming an enumerator must not
// change them.
TEST(AssistantEventTest, FailureCodesAreWrittenAsTheirTexts) {
  const std::pair<AssistantFailureCode, const char*> codes[] = {
      {AssistantFailureCode::NotSignedIn, "not_signed_in"},
      {AssistantFailureCode::Provider, "provider"},
      {AssistantFailureCode::StepLimit, "step_limit"},
      {AssistantFailureCode::Limit, "limit"},
      {AssistantFailureCode::MonthlyLimit, "monthly_limit"},
      {AssistantFailureCode::FeatureRequired, "feature_required"},
      {AssistantFailureCode::RateLimited, "rate_limited"},
      {AssistantFailureCode::Unavailable, "unavailable"},
      {AssistantFailureCode::Window, "window"},
      {AssistantFailureCode::Internal, "internal"},
  };
  for (auto [code, want] : codes) EXPECT_EQ(to_text(code), want);
  // The event table covers only the running and done states, so the third state used here is
  // checked on its own.
  EXPECT_EQ(to_text(AssistantStepState::Failed), "failed");
}

}  // namespace
}  // namespace core
