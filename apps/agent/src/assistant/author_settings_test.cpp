/*
 * Runs the conversion against the catalog compiled into the agent, so the expected values hold
 * only while its definitions keep their types, ranges, enum maps and order. One test starts from a
 * 3MF file on disk; the others build the foreign maps by hand to reach single rules: text grammar,
 * the limit per map, the spread over objects and the coercion of edited texts.
 */
#include "assistant/author_settings.hpp"

#include <gtest/gtest.h>

#include "assistant/catalog_testing.hpp"
#include "core/db_testing.hpp"
#include "model_intake/three_mf.hpp"
#include "record/json.hpp"

namespace {

using assistant::testing::embedded_catalog;

namespace as = assistant::author_settings;
using record::SettingType;
using record::SettingValue;

// Comparing JSON text checks order and number type together: an int prints as 4, a float as 15.0.
std::string author_compact(const std::vector<assistant::records::KeyValue>& pairs) {
  return record::to_compact(assistant::records::to_value(pairs));
}

TEST(AuthorSettings, ThreeMfProjectBecomesTheAgentsOwnSettings) {
  db::testing::TempDir dir;
  auto outcome = model_intake::three_mf::extract_3mf(
      std::filesystem::path(ASSISTANT_TESTDATA) / "author_project.3mf", dir.path() / "out",
      {.max_triangles = 1'000'000, .max_parts = 100, .max_bytes = 100'000'000});
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const auto& extracted =
      std::get<model_intake::three_mf::ThreeMfOutcome::Extracted>(outcome->value);
  ASSERT_TRUE(extracted.manifest.author);
  ASSERT_EQ(extracted.manifest.objects.size(), 1u);
  // The second object has a name of its own, which shows that a part without a matching map gets
  // no entry in per_object.
  const as::TakenInObject objects[] = {{"p1", *extracted.manifest.objects[0].author_name},
                                       {"p2", "Other"}};

  auto result =
      as::convert_author_settings(*extracted.manifest.author, objects, embedded_catalog().defs);
  ASSERT_TRUE(result);
  // Mapped foreign name, "15%" of a percent setting, the enum text through the engine's map,
  // a one-item list; machine and filament keys are not the assistant's, "nil" is no value.
  EXPECT_EQ(
      author_compact(result->settings),
      R"([{"key":"layer_height","value":0.16},{"key":"sparse_infill_density","value":15.0},)"
      R"({"key":"initial_layer_height","value":0.3},{"key":"print_sequence","value":"by_object"}])");
  ASSERT_EQ(result->per_object.size(), 1u);
  EXPECT_EQ(author_compact(result->per_object.at("p1")),
            R"([{"key":"wall_loops","value":4},{"key":"enable_support","value":true}])");
  // Project-wide drops come first under the bare key; those of an object follow with its name in
  // front. The same wall_loops that was dropped for the project is kept for p1, since each map is
  // converted by itself.
  EXPECT_EQ(result->dropped, (std::vector<std::string>{"wall_loops", "Bracket: brim_width"}));
}

// Each row is converted as a map of one entry, so a row ends in one of three ways: kept, dropped,
// or neither. Integers follow a stricter grammar than floats: "1e3" and "12.0" are refused
// although their values are whole.
TEST(AuthorSettings, ForeignTextsConvertByTheSettingsType) {
  const struct {
    const char* key;
    const char* text;
    const char* kept;  // compact value, or null when dropped; "" when neither
  } cases[] = {
      {"initial_layer_height", " 0.25 ", "0.25"},
      {"sparse_infill_density", "15%", "15.0"},
      {"top_shell_layers", "nil", ""},
      {"top_shell_layers", "1e3", nullptr},
      {"top_shell_layers", "12.0", nullptr},
      {"top_shell_layers", "+12", "12"},
      {"top_shell_layers", "-", nullptr},
      {"top_shell_layers", "99999999999999999999", nullptr},
      {"enable_support", "True", "true"},
      {"enable_support", "0", "false"},
      {"enable_support", "yes", nullptr},
      {"print_sequence", "by object", "\"by_object\""},
      {"print_sequence", "by_layer", "\"by_layer\""},
      {"print_sequence", "sideways", nullptr},
      {"layer_height", "inf", nullptr},
      {"layer_height", "2", nullptr},  // out of range
  };
  for (const auto& c : cases) {
    auto out = as::convert_foreign_settings({{c.key, c.text}}, embedded_catalog().defs);
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    if (c.kept == nullptr) {
      EXPECT_TRUE(out.settings.empty());
      EXPECT_EQ(out.dropped, std::vector<std::string>{c.key});
    } else if (std::string_view(c.kept).empty()) {
      EXPECT_TRUE(out.settings.empty());
      EXPECT_TRUE(out.dropped.empty());
    } else {
      ASSERT_EQ(out.settings.size(), 1u);
      EXPECT_EQ(out.settings[0].key, c.key);
      EXPECT_EQ(out.settings[0].value.to_compact(), c.kept);
      EXPECT_TRUE(out.dropped.empty());
    }
  }
  // A percent text for a float setting measured otherwise is refused.
  const auto* mm_or_percent = [] {
    // Searched by its properties instead of named, so the check does not hang on one particular
    // key in the catalog.
    for (const auto& d : embedded_catalog().defs) {
      if (d.scope == record::SettingScope::Process && d.type == SettingType::Float && d.units &&
          *d.units != "%" && !d.physical_only && !d.agent_only) {
        return &d;
      }
    }
    // The cast gives both return statements the same pointer type, which the lambda's deduced
    // return type requires.
    return static_cast<const profile::settings::SettingDef*>(nullptr);
  }();
  // Fatal, because the pointer is dereferenced right after.
  ASSERT_NE(mm_or_percent, nullptr);
  auto percent =
      as::convert_foreign_settings({{mm_or_percent->key, "50%"}}, embedded_catalog().defs);
  EXPECT_EQ(percent.dropped, std::vector<std::string>{mm_or_percent->key});
  // A string longer than 1024 bytes is dropped; one of 1024 is kept untrimmed.
  const profile::settings::SettingDef* text_def = nullptr;
  for (const auto& d : embedded_catalog().defs) {
    if (d.scope == record::SettingScope::Process && d.type == SettingType::String &&
        !d.physical_only && !d.agent_only) {
      text_def = &d;
      break;
    }
  }
  ASSERT_NE(text_def, nullptr);
  // One space and 1023 letters make exactly 1024 bytes. The space also proves that the text is
  // stored untrimmed, since trimming would make the comparison fail.
  const std::string fits = " " + std::string(1023, 'a');
  auto kept = as::convert_foreign_settings({{text_def->key, fits}}, embedded_catalog().defs);
  ASSERT_EQ(kept.settings.size(), 1u);
  EXPECT_EQ(kept.settings[0].value, SettingValue(fits));
  // One byte more makes 1025 and crosses the limit.
  auto long_text =
      as::convert_foreign_settings({{text_def->key, fits + "b"}}, embedded_catalog().defs);
  EXPECT_EQ(long_text.dropped, std::vector<std::string>{text_def->key});
}

// Feeds 80 valid settings through one map and expects 60 back: the basic ones in catalog order,
// then the others in catalog order until the limit is reached.
TEST(AuthorSettings, AtMostSixtyPerMapCommonlyShownFirst) {
  std::map<std::string, std::string> foreign;
  std::vector<const profile::settings::SettingDef*> taken;
  for (const auto& d : embedded_catalog().defs) {
    if (d.scope != record::SettingScope::Process || d.physical_only || d.agent_only) continue;
    if (d.type != SettingType::Bool) continue;
    // Written under the foreign name where the definition has one, since that is the key looked up
    // first.
    const std::string& name = d.libslic3r_key ? *d.libslic3r_key : d.key;
    // Default values are used so that validation drops none of them and only the limit shortens
    // the result.
    foreign[name] = std::get<bool>(d.default_value.v) ? "1" : "0";
    taken.push_back(&d);
  }
  for (const auto& d : embedded_catalog().defs) {
    // Ints top the list up to 80. The loop over the bools has no such bound, so the assertion
    // below also fails if the catalog ever holds more than 80 matching bools.
    if (taken.size() >= 80) break;
    if (d.scope != record::SettingScope::Process || d.physical_only || d.agent_only) continue;
    if (d.type != SettingType::Int) continue;
    const std::string& name = d.libslic3r_key ? *d.libslic3r_key : d.key;
    foreign[name] = d.default_value.to_compact();
    taken.push_back(&d);
  }
  ASSERT_EQ(taken.size(), 80u);
  auto out = as::convert_foreign_settings(foreign, embedded_catalog().defs);
  // The 20 settings cut by the limit are not reported as dropped.
  EXPECT_TRUE(out.dropped.empty());
  ASSERT_EQ(out.settings.size(), 60u);
  std::vector<std::string> expected;
  for (bool basic : {true, false}) {
    for (const auto& d : embedded_catalog().defs) {
      // Compares addresses, not contents. This works because embedded_catalog returns the same
      // static object on each call.
      if (std::find(taken.begin(), taken.end(), &d) != taken.end() && d.basic_visible == basic) {
        expected.push_back(d.key);
      }
    }
  }
  expected.resize(60);
  std::vector<std::string> got;
  for (const auto& kv : out.settings) got.push_back(kv.key);
  EXPECT_EQ(got, expected);
}

// "Gear" names two parts and both receive its setting. "Lost" names none: its valid
// top_shell_layers disappears without a report, but its unreadable wall_loops is still listed as
// dropped.
TEST(AuthorSettings, PerObjectMapsGoToEveryObjectOfThatNameAndReportDropsUnmatched) {
  model_intake::AuthorSettings author;
  author.per_object["Gear"] = {{"wall_loops", "3"}};
  author.per_object["Lost"] = {{"wall_loops", "x"}, {"top_shell_layers", "2"}};
  const as::TakenInObject objects[] = {{"p1", "Gear"}, {"p2", "Gear"}, {"p3", "Other"}};
  auto result = as::convert_author_settings(author, objects, embedded_catalog().defs);
  ASSERT_TRUE(result);
  EXPECT_EQ(
      record::to_compact(to_value(*result)),
      R"({"dropped":["Lost: wall_loops"],"per_object":{"p1":[{"key":"wall_loops","value":3}],)"
      R"("p2":[{"key":"wall_loops","value":3}]},"settings":[]})");

  model_intake::AuthorSettings machine_only;
  machine_only.process = {{"printable_height", "250"}, {"temperature", "210"}};
  // Neither key yields a setting or a drop, so the answer is no result at all rather than an empty
  // one.
  EXPECT_FALSE(as::convert_author_settings(machine_only, objects, embedded_catalog().defs));
}

// A bool text gives nothing here, although convert_foreign_settings accepts "1" for a bool.
// Padding is trimmed before the percent sign is cut, so " 15% " still gives 15.0.
TEST(AuthorSettings, EditedTextsBecomeNumbersOnlyForNumericTypes) {
  const struct {
    const char* text;
    SettingType type;
    std::optional<SettingValue> out;
  } cases[] = {
      {"50%", SettingType::Float, SettingValue(50.0)},
      {" 15% ", SettingType::Float, SettingValue(15.0)},
      {"215", SettingType::Int, SettingValue(std::int64_t{215})},
      {"+3", SettingType::Int, SettingValue(std::int64_t{3})},
      {"-", SettingType::Int, std::nullopt},
      {"", SettingType::Int, std::nullopt},
      {"3.5", SettingType::Int, std::nullopt},
      {"1e3", SettingType::Float, SettingValue(1000.0)},
      {"nan", SettingType::Float, std::nullopt},
      {"15", SettingType::String, std::nullopt},
      {"1", SettingType::Bool, std::nullopt},
  };
  // An absent optional in the table means that the text must be refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(as::coerce_setting_text(c.text, c.type), c.out);
  }
}

}  // namespace
