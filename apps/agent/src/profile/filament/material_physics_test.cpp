/*
 * Pins down the exact failure texts of reading, the leniency towards absent and unknown members,
 * the written form, and the plausibility rules. The tests start mostly from one complete PLA value
 * that reads and has no problems, and change a copy in one place, so a text that appears can be
 * traced to that change. Texts are compared word for word, so rewording a message in the code
 * breaks these tests.
 */
#include "profile/filament/material_physics.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Gives an empty string when the value reads, so a case that unexpectedly succeeds shows up as a
// mismatch with its expected text.
std::string failure(const json& value) {
  auto r = profile::filament::read_material_physics(value);
  return r ? "" : profile::filament::render_tracked_failure(r.error());
}

// Must stay free of problems itself: the check test asserts this, and its single-change cases
// build on it. With tg 60 and t_decomp 230, the print range has to stay within 90 to 230.
const json kPla = json::parse(R"({
  "schema_version": 1, "version": "2026-05-21",
  "basic": {"density_kg_m3": 1240, "tg_c": 60, "tm_c": 175, "t_decomp_onset_c": 230},
  "rheology": {"eta0_at_t_ref_pa_s": 2000, "t_ref_c": 210, "power_law_n": 0.30,
               "tau_star_pa": 60000, "activation_energy_kj_mol": 50},
  "polymer": {"gn_plateau_pa": 800000, "avrami_k": 0.015, "avrami_m": 2.5, "alpha_freeze": 0.30},
  "thermal": {"cp_j_kg_k": 1800, "k_w_m_k": 0.13, "d_hm_j_kg": 45000},
  "filament": {"diameter_nominal_mm": 1.75, "e_filament_gpa": 3.5},
  "manufacturer_recommendations": {"t_print_c": [195, 215], "t_bed_c": [50, 60],
      "fan_percent": 100, "drying_temperature_c": 45, "drying_duration_h": 4}
})");

// Takes the base by value, so the shared constant is never altered. Assigning through the pointer
// also creates a member that is not there yet, which is how a case adds "/mechanical".
json with(json base, const json::json_pointer& at, json value) {
  base[at] = std::move(value);
  return base;
}

TEST(MaterialPhysicsRead, FailuresNameTheirPlace) {
  auto recs = kPla;
  recs["manufacturer_recommendations"]["t_print_c"] = json::array({190});
  // The expected paths show the notation: members are joined by dots, array elements stand in
  // brackets as in t_bed_c[1] or [2].tg_c, and a failure of the whole value has no path. Several
  // cases use implausible numbers such as a density of 1, which reading lets through. The array of
  // ten fails on length because the record has nine fields and the first nine elements are
  // acceptable.
  const std::vector<std::pair<json, std::string>> cases = {
      {json(5), "invalid type: integer `5`, expected struct MaterialPhysics"},
      {with(kPla, "/schema_version"_json_pointer, nullptr),
       "schema_version: invalid type: null, expected u32"},
      {with(kPla, "/schema_version"_json_pointer, 1.5),
       "schema_version: invalid type: floating point `1.5`, expected u32"},
      {with(kPla, "/schema_version"_json_pointer, -1),
       "schema_version: invalid value: integer `-1`, expected u32"},
      {with(kPla, "/version"_json_pointer, 2),
       "version: invalid type: integer `2`, expected a string"},
      {json{{"basic", {{"density_kg_m3", 1}, {"tg_c", 1}, {"tm_c", 1}}}},
       "basic: missing field `t_decomp_onset_c`"},
      {json{{"basic", json::object()}}, "basic: missing field `density_kg_m3`"},
      {with(kPla, "/basic/tg_c"_json_pointer, true),
       "basic.tg_c: invalid type: boolean `true`, expected f64"},
      {recs,
       "manufacturer_recommendations.t_print_c: invalid length 1, expected an array of "
       "length 2"},
      {with(kPla, "/manufacturer_recommendations/t_print_c"_json_pointer,
            json::array({190, 220, 250})),
       "manufacturer_recommendations.t_print_c: invalid length 3, expected fewer elements in "
       "array"},
      {with(kPla, "/manufacturer_recommendations/t_bed_c/1"_json_pointer, nullptr),
       "manufacturer_recommendations.t_bed_c[1]: invalid type: null, expected f64"},
      {with(kPla, "/manufacturer_recommendations/fan_percent"_json_pointer, "100"),
       "manufacturer_recommendations.fan_percent: invalid type: string \"100\", expected f64"},
      {with(kPla, "/rheology"_json_pointer, json::array({1, 2, 3, 4})),
       "rheology: invalid length 4, expected struct MaterialPhysicsRheology with 5 elements"},
      {json::array({1, "v", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}),
       "invalid length 10, expected fewer elements in array"},
      {json::array({1, "v", json{{"density_kg_m3", 1}, {"tg_c", true}}}),
       "[2].tg_c: invalid type: boolean `true`, expected f64"},
      {with(kPla, "/basic"_json_pointer, json::array({1240, 80, 250})),
       "basic: invalid length 3, expected struct MaterialPhysicsBasic with 5 elements"},
  };
  // The dumped value identifies the failing row, since all rows share this one line.
  for (const auto& [value, text] : cases) EXPECT_EQ(failure(value), text) << value.dump();
}

TEST(MaterialPhysicsRead, DefaultsOptionalsAndUnknownKeys) {
  // An empty array is as good as an empty object here: each top-level field is either defaulted or
  // optional.
  for (const auto& empty : {json::object(), json::array()}) {
    const auto p = profile::filament::read_material_physics(empty).value();
    EXPECT_EQ(p, profile::filament::MaterialPhysics{});
  }
  auto value = kPla;
  value["notes"] = "ignored";
  // Keys are matched with their case, so "Basic" is just another unknown key and its wrong type
  // does no harm.
  value["Basic"] = 5;
  value["filament"]["extra"] = json::array();
  // Read by position, with all five places filled; the last may be null because softening_c is
  // optional.
  value["basic"] = json::array({1240, 80, 250, 300, nullptr});
  value["polymer"] = json{{"gn_plateau_pa", 1}};
  value["mechanical"] = json::array();
  const auto p = profile::filament::read_material_physics(value).value();
  EXPECT_EQ(p.basic->softening_c, std::nullopt);
  EXPECT_EQ(p.basic->tg_c, 80.0);
  EXPECT_EQ(p.polymer->avrami_k, std::nullopt);
  // Holds only if the block is present with all its numbers absent; an absent block would not
  // compare equal to a default one.
  EXPECT_EQ(p.mechanical, profile::filament::MaterialPhysicsMechanical{});
  EXPECT_EQ(p.schema_version, 1u);
}

TEST(MaterialPhysicsWrite, WrittenFormReadsBack) {
  profile::filament::MaterialPhysics p;
  p.schema_version = 1;
  p.version = "v";
  // Six absent blocks appear as null while mechanical is left out, and the keys keep the order of
  // the shape.
  EXPECT_EQ(record::to_text(p),
            R"({"schema_version":1,"version":"v","basic":null,"rheology":null,"polymer":null,)"
            R"("thermal":null,"filament":null,"manufacturer_recommendations":null})");
  p.mechanical.emplace();
  p.basic = profile::filament::MaterialPhysicsBasic{1240, 60, 175, 230, std::nullopt};
  const auto written = profile::filament::write_material_physics(p);
  EXPECT_EQ(written["mechanical"].dump(), "{}");
  // Five fields less the absent softening_c.
  EXPECT_EQ(written["basic"].size(), 4u);
  const auto full = profile::filament::read_material_physics(kPla).value();
  EXPECT_EQ(
      profile::filament::read_material_physics(profile::filament::write_material_physics(full))
          .value(),
      full);
  // The same round trip through text instead of a value, which would expose numbers that lose
  // precision when written.
  EXPECT_EQ(record::from_text<profile::filament::MaterialPhysics>(record::to_text(full)).value(),
            full);
}

TEST(MaterialPhysicsCheck, PlausibilityRules) {
  EXPECT_TRUE(profile::filament::physics_problems(nullptr).empty());
  EXPECT_TRUE(profile::filament::physics_problems(kPla).empty());
  EXPECT_EQ(profile::filament::physics_problems(json(5)),
            std::vector<std::string>{
                "physics: invalid type: integer `5`, expected struct MaterialPhysics"});

  // Each row breaks one rule. The expected bound can be derived from the base value: tg 60 + 30 =
  // 90, so a minimum of 85 is too low.
  const std::vector<std::pair<json, std::string>> cases = {
      {with(kPla, "/basic/density_kg_m3"_json_pointer, 10),
       "basic.density_kg_m3: 10 outside [500, 3000]"},
      {with(kPla, "/basic/tm_c"_json_pointer, 240),
       "basic: expected tg < tm <= t_decomp, got 60 / 240 / 230"},
      {with(kPla, "/manufacturer_recommendations/t_bed_c"_json_pointer, json::array({70, 60})),
       "manufacturer_recommendations.t_bed_c: min > max"},
      {with(kPla, "/manufacturer_recommendations/t_print_c"_json_pointer, json::array({85, 215})),
       "manufacturer_recommendations.t_print_c: min 85 below tg + 30 = 90"},
      {with(kPla, "/manufacturer_recommendations/t_print_c"_json_pointer, json::array({195, 240})),
       "manufacturer_recommendations.t_print_c: max 240 above t_decomp 230"},
      {with(kPla, "/rheology/power_law_n"_json_pointer, 1.2),
       "rheology.power_law_n: 1.2 outside [0.1, 1]"},
      {with(kPla, "/mechanical"_json_pointer, json{{"poisson", 0.7}}),
       "mechanical.poisson: 0.7 outside [0.2, 0.5]"},
  };
  for (const auto& [value, problem] : cases) {
    const auto problems = profile::filament::physics_problems(value);
    // Looks for the text anywhere in the list, so a further problem beside it would not fail the
    // row.
    EXPECT_NE(std::find(problems.begin(), problems.end(), problem), problems.end())
        << problem << " not in " << json(problems).dump();
  }
  auto missing = kPla;
  missing.erase("thermal");
  // Compares the whole list, which also proves that a missing block brings no follow-up texts.
  EXPECT_EQ(profile::filament::physics_problems(missing),
            std::vector<std::string>{"thermal: missing"});
}

}  // namespace
