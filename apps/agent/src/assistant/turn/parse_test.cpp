// Reading the model's tool calls: the accepted calls and every rejection text.
#include "assistant/turn/parse.hpp"

#include <gtest/gtest.h>

#include "record/json.hpp"

namespace assistant::turn {
namespace {

// Folds both outcomes into one string so that a single table can hold acceptances and refusals
// alike. The accepted name is taken from the parsed variant through tool_name, not from the name
// passed in, so a call read into the wrong alternative shows up as a mismatch.
std::string rejection(std::string_view name, std::string_view args) {
  auto r = parse_tool_call(name, args);
  return r ? std::string("accepted ") + std::string(tool_name(*r)) : r.error();
}

// Refusal texts are compared whole, because the model reads them as the result of its call.
TEST(ParseToolCallTest, RejectionsInTheirOrder) {
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  // Blank arguments count as an empty object: slice accepts them, while finish then misses its
  // summary. The first offending part decides a copies refusal, so b with 0 is named and c with 51
  // is not. In the last case an argument array is read by position: [[]] gives parts the inner
  // empty array, which then fails the same check as {"parts":[]}.
  const Case cases[] = {
      {"Slice", "{}",
       "unknown tool \"Slice\"; available tools: place_parts, scene_state, list_presets, "
       "describe_settings, set_project_settings, set_object_settings, select_presets, slice, "
       "pattern_recipe, build_part, read_part, measure_part, section_part, view_part, "
       "check_interference, edit_operations, ask_user, show_variants, finish"},
      {"slice", "", "accepted slice"},
      {"scene_state", "   ", "accepted scene_state"},
      {"slice", "{",
       "arguments of slice are not valid JSON: EOF while parsing an object at line 1 column 1"},
      {"build_part", "[1,2]", "accepted build_part"},
      {"build_part", R"("x")", "accepted build_part"},
      {"finish", "", "invalid arguments for finish: missing field `summary`"},
      {"finish", R"({"summary":"s","summary":"t"})",
       "invalid arguments for finish: duplicate field `summary` at line 1 column 24"},
      {"finish", R"({"summary":"s","other":1})", "accepted finish"},
      {"place_parts", R"({"parts":[]})", "place_parts: parts must not be empty"},
      {"place_parts", R"({"parts":[{"part_id":"a","copies":50}]})", "accepted place_parts"},
      {"place_parts",
       R"({"parts":[{"part_id":"a"},{"part_id":"b","copies":0},{"part_id":"c","copies":51}]})",
       "place_parts: copies must be 1..=50, got 0 for part b"},
      {"place_parts", R"({"parts":[{"part_id":"a","copies":-1}]})",
       "invalid arguments for place_parts: parts[0].copies: invalid value: integer `-1`, expected "
       "u32"},
      {"list_presets", R"({"kind":"machine"})",
       "invalid arguments for list_presets: kind: kind must be \"process\" or \"filament\", got "
       "\"machine\""},
      {"describe_settings", R"({"keys":[],"query":"  "})",
       "describe_settings: pass keys or query (at least one, not empty)"},
      {"describe_settings", R"({"keys":[""]})", "accepted describe_settings"},
      {"set_project_settings", R"({"changes":[]})",
       "set_project_settings: changes must not be empty"},
      {"set_object_settings", R"({"object_id":"o","changes":[]})",
       "set_object_settings: changes must not be empty"},
      {"ask_user", R"({"question":"q","options":["1","2","3","4"]})", "accepted ask_user"},
      {"ask_user", R"({"question":"q","options":["1","2","3","4","5"]})",
       "ask_user: at most 4 options, got 5"},
      {"show_variants", R"({"group":"  "})", "show_variants: group must not be empty"},
      {"place_parts", R"([[]])", "place_parts: parts must not be empty"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed name and arguments tell
  // which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(rejection(c.name, c.args), c.want) << c.name << " " << c.args;
}

TEST(ParseToolCallTest, AcceptedCallsHoldTheirArguments) {
  // Copies left out of the request read as 1.
  auto place = parse_tool_call("place_parts", R"({"parts":[{"part_id":"a"}]})");
  ASSERT_TRUE(place);
  EXPECT_EQ(std::get<tool::PlaceParts>(*place).parts.at(0).copies, 1u);

  // An unfamiliar view such as "side" does not reject the question; it only leaves the view
  // without a name. A null mark reads like an absent one.
  auto ask = parse_tool_call("ask_user", R"({"question":"q","view":"side","mark":null})");
  ASSERT_TRUE(ask);
  EXPECT_FALSE(std::get<tool::AskUser>(*ask).args.view.name);
  EXPECT_FALSE(std::get<tool::AskUser>(*ask).args.mark);
  auto top = parse_tool_call("ask_user", R"({"question":"q","view":"top"})");
  EXPECT_EQ(std::get<tool::AskUser>(*top).args.view.name, "top");

  // The group loses its outer spaces, and a note of nothing but whitespace becomes no note at all.
  auto variants = parse_tool_call("show_variants", R"({"group":"  ribs ","supports_note":" \t"})");
  ASSERT_TRUE(variants);
  EXPECT_EQ(std::get<tool::ShowVariants>(*variants).group, "ribs");
  EXPECT_FALSE(std::get<tool::ShowVariants>(*variants).supports_note);

  // An array is accepted here because these arguments are kept as parsed and not checked for
  // shape.
  auto presets = parse_tool_call("select_presets", R"([1])");
  EXPECT_EQ(std::get<tool::SelectPresets>(*presets).args, nlohmann::json::array({1}));
  EXPECT_TRUE(closes_turn(*ask));
  EXPECT_FALSE(closes_turn(*presets));
}

TEST(ParseToolCallTest, StepDetail) {
  const std::vector<NamedPart> parts{{"a", "Крышка"}, {"b", "Ось"}};
  // Part x is not among the named parts, so it is skipped without spoiling the rest. The two
  // requests for a stay separate entries: one copy shows the bare name, two copies add ×2.
  auto place = parse_tool_call(
      "place_parts", R"({"parts":[{"part_id":"a"},{"part_id":"x"},{"part_id":"a","copies":2}]})");
  EXPECT_EQ(step_detail(*place, parts), nlohmann::json("Крышка, Крышка ×2"));
  // With no known part left there is no detail, not an empty string.
  auto unknown = parse_tool_call("place_parts", R"({"parts":[{"part_id":"x"}]})");
  EXPECT_FALSE(step_detail(*unknown, parts));
  // An empty spec object still yields a detail, whereas a spec that is an array yields none.
  auto build = parse_tool_call("build_part", R"({"spec":{}})");
  EXPECT_EQ(step_detail(*build, parts), nlohmann::json::object());
  auto no_spec = parse_tool_call("build_part", R"({"spec":[1]})");
  EXPECT_FALSE(step_detail(*no_spec, parts));
}

}  // namespace
}  // namespace assistant::turn
