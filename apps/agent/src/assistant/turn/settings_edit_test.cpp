// The settings tools against a scripted window: what the window is sent, the one retry, and
// how its answer and the screening's refusals become the result.
#include <gtest/gtest.h>

#include "assistant/catalog_testing.hpp"
#include "assistant/turn/fake_window_caller_testing.hpp"
#include "assistant/turn/settings.hpp"
#include "record/json.hpp"

namespace {

using assistant::testing::embedded_catalog;
using assistant::testing::proposed_change;

namespace st = assistant::turn::settings;
using assistant::turn::execute::ToolCancelled;
using assistant::turn::execute::ToolOutcome;
using assistant::turn::execute::ToolResult;
using assistant::turn::testing::run_flow;
using assistant::turn::testing::ScriptedWindow;
using assistant::window::WindowMethod;
using nlohmann::json;
using requests::ProposedChange;

ToolOutcome run_tool(ScriptedWindow& window, std::vector<ProposedChange> changes,
                     const std::string* object_id = nullptr) {
  // The coroutine keeps a reference to the caller, so it is held in a local until run_flow
  // returns.
  auto caller = window.caller();
  return run_flow(
      st::run_settings_tool(caller, embedded_catalog().defs, std::move(changes), object_id));
}

// std::get throws when the outcome is not a ToolResult. The reference points into `o`, so callers
// keep the outcome in a named variable.
const ToolResult& result_of(const ToolOutcome& o) { return std::get<ToolResult>(o); }

TEST(SettingsTools, AnEditIsResentOnceWhenTheProjectChangedAndTheScreeningsRefusalsComeFirst) {
  ScriptedWindow window;
  // One step for each expected call: the first fails with the text that allows a retry, the second
  // applies one key and refuses the other.
  window.script = {{ScriptedWindow::failed(std::string(st::kSettingsChangedText)), {}},
                   {ScriptedWindow::answered(
                        json::parse(R"({"applied":["top_shell_layers"],)"
                                    R"("rejected":[{"key":"wall_loops","why":"locked"}]})")),
                    {}}};
  // The three changes cover different paths: the text "4" must become a number, the reason " r "
  // must lose its spaces, and the unknown key must be refused before the window is asked.
  const auto outcome = run_tool(window, {proposed_change("wall_loops", "4", "крепче"),
                                         proposed_change("top_shell_layers", 5, " r "),
                                         proposed_change("no_such_key", 1, "x")});
  // An ASSERT, because the checks below index both calls.
  ASSERT_EQ(window.calls.size(), 2u);
  EXPECT_EQ(window.calls[0].first, WindowMethod::ApplyProjectSettings);
  EXPECT_EQ(
      record::to_compact(window.calls[0].second),
      R"({"changes":[{"key":"wall_loops","reason":"крепче","scope":"Process","slot_idx":null,)"
      R"("source":"assistant","value":4},{"key":"top_shell_layers","reason":"r",)"
      R"("scope":"Process","slot_idx":null,"source":"assistant","value":5}]})");
  // The retry must send the same parameters again, although the first call was given them by move.
  EXPECT_EQ(record::to_compact(window.calls[1].second), record::to_compact(window.calls[0].second));
  const auto& result = result_of(outcome);
  EXPECT_TRUE(result.ok);
  // no_such_key was the last change requested but comes first here, since screening rejects it
  // before the window gets to refuse wall_loops.
  EXPECT_EQ(record::to_compact(result.value),
            R"({"applied":["top_shell_layers"],"rejected":[{"key":"no_such_key",)"
            R"("why":"unknown setting"},{"key":"wall_loops","why":"locked"}]})");
}

TEST(SettingsTools, NothingAcceptedSendsNothingAndFails) {
  ScriptedWindow window;
  // Each change fails a different check, an unknown key and an empty reason, so no accepted change
  // is left and the script can stay empty.
  const auto outcome = run_tool(
      window, {proposed_change("no_such_key", 1, "x"), proposed_change("wall_loops", 3, "")});
  EXPECT_TRUE(window.calls.empty());
  const auto& result = result_of(outcome);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(record::to_compact(result.value),
            R"({"applied":[],"rejected":[{"key":"no_such_key","why":"unknown setting"},)"
            R"({"key":"wall_loops","why":"reason required"}]})");
}

TEST(SettingsTools, WindowAnswersAndFailuresBecomeTheResult) {
  const std::string object_id = "o7";
  // Each case gives the window's steps, the target, the number of calls expected and the result. A
  // null `object` means a project edit.
  const struct {
    std::vector<ScriptedWindow::Step> script;
    const std::string* object;
    std::size_t calls;
    bool ok;
    const char* value;  // null: cancelled
  } cases[] = {
      // Twice changed: the second one is an error, no third attempt.
      {{{ScriptedWindow::failed(std::string(st::kSettingsChangedText)), {}},
        {ScriptedWindow::failed(std::string(st::kSettingsChangedText)), {}}},
       nullptr,
       2,
       false,
       R"({"error":"project settings changed during the edit, try again"})"},
      // The retry is decided by the exact text only; objects are retried too.
      {{{ScriptedWindow::failed("Project settings changed during the edit, try again"), {}}},
       nullptr,
       1,
       false,
       R"({"error":"Project settings changed during the edit, try again"})"},
      {{{ScriptedWindow::failed(std::string(st::kSettingsChangedText)), {}},
        {ScriptedWindow::answered(json::parse(R"({"applied":[]})")), {}}},
       &object_id,
       2,
       false,
       R"({"applied":[],"rejected":[]})"},
      {{{ScriptedWindow::answered(json::parse(R"({"rejected":[]})")), {}}},
       nullptr,
       1,
       false,
       R"({"error":"unexpected answer from the window: missing field `applied`"})"},
      {{{ScriptedWindow::failed(std::string(st::kSettingsChangedText)), {}},
        {ScriptedWindow::cancelled(), {}}},
       &object_id,
       2,
       false,
       nullptr},
  };
  for (const auto& c : cases) {
    ScriptedWindow window;
    window.script.assign(c.script.begin(), c.script.end());
    // This change passes the screening for a project and for an object alike, so the outcome
    // depends on the script alone.
    const auto outcome = run_tool(window, {proposed_change("wall_loops", 3, "крепче")}, c.object);
    // The count shows whether a retry took place. A mismatch ends the whole test, not just this
    // case.
    ASSERT_EQ(window.calls.size(), c.calls);
    const auto method =
        c.object ? WindowMethod::ApplyObjectSettings : WindowMethod::ApplyProjectSettings;
    // All attempts are checked, so a retry must keep both the method and the object id of the
    // first call.
    for (const auto& call : window.calls) {
      EXPECT_EQ(call.first, method);
      EXPECT_EQ(call.second.contains("object_id"), c.object != nullptr);
    }
    // A cancelled outcome holds no ToolResult, and result_of would throw on it, so the case ends
    // here.
    if (c.value == nullptr) {
      EXPECT_TRUE(std::holds_alternative<ToolCancelled>(outcome));
      continue;
    }
    const auto& result = result_of(outcome);
    // The object case that succeeds on its retry still expects false, because the window answered
    // with an empty "applied" list.
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(record::to_compact(result.value), c.value);
  }
}

TEST(SettingsTools, ObjectEditsTakeOnlyProcessSettings) {
  ScriptedWindow window;
  window.script = {{ScriptedWindow::answered(json::parse(R"({"applied":["wall_loops"]})")), {}}};
  const std::string object_id = "o1";
  // The temperature setting is outside the process scope, so with an object as the target it is
  // refused while wall_loops goes through.
  const auto outcome = run_tool(
      window, {proposed_change("wall_loops", "4", "r"), proposed_change("temperature", 215, "r")},
      &object_id);
  ASSERT_EQ(window.calls.size(), 1u);
  // The refused setting must not reach the window, and the object's id stands beside the changes,
  // not inside each one.
  EXPECT_EQ(record::to_compact(window.calls[0].second),
            R"({"changes":[{"key":"wall_loops","reason":"r","scope":"Process","slot_idx":null,)"
            R"("source":"assistant","value":4}],"object_id":"o1"})");
  // The window's answer names no refusals of its own, so the one listed here comes from the
  // screening.
  EXPECT_EQ(record::to_compact(result_of(outcome).value),
            R"({"applied":["wall_loops"],"rejected":[{"key":"temperature",)"
            R"("why":"object settings accept only process-scope settings"}]})");
}

}  // namespace
