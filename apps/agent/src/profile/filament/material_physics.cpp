/*
 * Turns the nested physics records into JSON values and back through one shape table per type,
 * then judges a record that was read against plausibility rules. Each shape is a function-local
 * static, built on first use and returned by reference afterwards. physics_problems ties the parts
 * together: it reads the value first, returns a reading failure as its single text, and otherwise
 * gathers missing blocks and broken rules in one list. Reading knows nothing of ranges, so a
 * record can read well and still have problems.
 */
#include "profile/filament/material_physics.hpp"

#include <cmath>
#include <limits>

namespace profile::filament {
namespace {

using record::defaulted;
using record::field;
using record::omit_none;

// The number as the check reports it: shortest text that reads back the same.
std::string show(double v) { return fmt::format("{}", v); }

void check_range(std::vector<std::string>& out, std::string_view where, double v, double lo,
                 double hi) {
  if (!std::isfinite(v) || v < lo || v > hi) {
    out.push_back(fmt::format("{}: {} outside [{}, {}]", where, show(v), show(lo), show(hi)));
  }
}

// An absent number is no problem; only a present one has to lie within the bounds.
void check_opt_range(std::vector<std::string>& out, std::string_view where,
                     const std::optional<double>& v, double lo, double hi) {
  if (v) check_range(out, where, *v, lo, hi);
}

// Adds one text at most. Finiteness comes first, since a NaN end would make the order test false
// and go unnoticed. Equal ends are accepted, so [60, 60] passes and [70, 60] does not. How high or
// low the ends lie is not judged here.
void check_pair(std::vector<std::string>& out, std::string_view where, const Range& r) {
  if (!std::isfinite(r[0]) || !std::isfinite(r[1])) {
    out.push_back(fmt::format("{}: not finite", where));
  } else if (r[0] > r[1]) {
    out.push_back(fmt::format("{}: min > max", where));
  }
}

}  // namespace

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& MaterialPhysicsBasic::record_shape() {
  using R = MaterialPhysicsBasic;
  // The order of the entries matters as well as their names: a block may also be given as an
  // array, which is read by position, so [1240, 80, 250, 300, null] puts 80 in tg_c. Moving an
  // entry would change what such arrays mean. omit_none leaves softening_c out of the written form
  // when it is absent.
  static const auto shape = record::Shape::record<R>(
      "MaterialPhysicsBasic", {
                                  field("density_kg_m3", &R::density_kg_m3),
                                  field("tg_c", &R::tg_c),
                                  field("tm_c", &R::tm_c),
                                  field("t_decomp_onset_c", &R::t_decomp_onset_c),
                                  field("softening_c", &R::softening_c, omit_none),
                              });
  return shape;
}

const record::Shape& MaterialPhysicsRheology::record_shape() {
  using R = MaterialPhysicsRheology;
  // No entry is optional, so an array of four numbers is refused with a length failure.
  static const auto shape =
      record::Shape::record<R>("MaterialPhysicsRheology",
                               {
                                   field("eta0_at_t_ref_pa_s", &R::eta0_at_t_ref_pa_s),
                                   field("t_ref_c", &R::t_ref_c),
                                   field("power_law_n", &R::power_law_n),
                                   field("tau_star_pa", &R::tau_star_pa),
                                   field("activation_energy_kj_mol", &R::activation_energy_kj_mol),
                               });
  return shape;
}

const record::Shape& MaterialPhysicsPolymer::record_shape() {
  using R = MaterialPhysicsPolymer;
  // gn_plateau_pa is the one number this block must have; {"gn_plateau_pa": 1} reads with the
  // other three absent.
  static const auto shape = record::Shape::record<R>(
      "MaterialPhysicsPolymer", {
                                    field("gn_plateau_pa", &R::gn_plateau_pa),
                                    field("avrami_k", &R::avrami_k, omit_none),
                                    field("avrami_m", &R::avrami_m, omit_none),
                                    field("alpha_freeze", &R::alpha_freeze, omit_none),
                                });
  return shape;
}

const record::Shape& MaterialPhysicsThermal::record_shape() {
  using R = MaterialPhysicsThermal;
  static const auto shape =
      record::Shape::record<R>("MaterialPhysicsThermal", {
                                                             field("cp_j_kg_k", &R::cp_j_kg_k),
                                                             field("k_w_m_k", &R::k_w_m_k),
                                                             field("d_hm_j_kg", &R::d_hm_j_kg),
                                                         });
  return shape;
}

const record::Shape& MaterialPhysicsFilament::record_shape() {
  using R = MaterialPhysicsFilament;
  static const auto shape = record::Shape::record<R>(
      "MaterialPhysicsFilament", {
                                     field("diameter_nominal_mm", &R::diameter_nominal_mm),
                                     field("e_filament_gpa", &R::e_filament_gpa),
                                 });
  return shape;
}

const record::Shape& MaterialPhysicsRecommendations::record_shape() {
  using R = MaterialPhysicsRecommendations;
  // The two Range fields read from arrays of exactly two numbers; one or three elements fail with
  // the path of the field.
  static const auto shape = record::Shape::record<R>(
      "MaterialPhysicsRecommendations", {
                                            field("t_print_c", &R::t_print_c),
                                            field("t_bed_c", &R::t_bed_c),
                                            field("fan_percent", &R::fan_percent),
                                            field("drying_temperature_c", &R::drying_temperature_c),
                                            field("drying_duration_h", &R::drying_duration_h),
                                        });
  return shape;
}

const record::Shape& MaterialPhysicsMechanical::record_shape() {
  using R = MaterialPhysicsMechanical;
  // With every entry optional, both {} and [] read as a present but empty block, and such a block
  // is written as {}.
  static const auto shape = record::Shape::record<R>(
      "MaterialPhysicsMechanical",
      {
          field("cte_glass_ppm_k", &R::cte_glass_ppm_k, omit_none),
          field("cte_rubber_ppm_k", &R::cte_rubber_ppm_k, omit_none),
          field("e_rubber_mpa", &R::e_rubber_mpa, omit_none),
          field("poisson", &R::poisson, omit_none),
          field("crystallization_shrink_pct", &R::crystallization_shrink_pct, omit_none),
          field("lock_temperature_c", &R::lock_temperature_c, omit_none),
      });
  return shape;
}

const record::Shape& MaterialPhysics::record_shape() {
  using R = MaterialPhysics;
  // The defaulted entries may be missing and then keep the member's initial value, but an explicit
  // null for schema_version is a failure. The blocks without omit_none are written as null when
  // absent, so their keys stay visible; mechanical disappears instead.
  static const auto shape = record::Shape::record<R>(
      "MaterialPhysics",
      {
          field("schema_version", &R::schema_version, defaulted),
          field("version", &R::version, defaulted),
          field("basic", &R::basic),
          field("rheology", &R::rheology),
          field("polymer", &R::polymer),
          field("thermal", &R::thermal),
          field("filament", &R::filament),
          field("manufacturer_recommendations", &R::manufacturer_recommendations),
          field("mechanical", &R::mechanical, omit_none),
      });
  return shape;
}
// clang-format on

std::string render_tracked_failure(const record::Error& failure) { return failure.tracked_text(); }

std::expected<MaterialPhysics, record::Error> read_material_physics(const record::Value& value) {
  // The caller keeps its value: the reading consumes a copy.
  return record::from_value_tracked<MaterialPhysics>(value);
}

// Reading the result back gives an equal record, whether an absent member was written as null or
// left out.
record::Value write_material_physics(const MaterialPhysics& physics) {
  return record::to_value(physics);
}

std::vector<std::string> physics_problems(const record::Value& value) {
  // Null stands for an entry with no physics at all. An empty object is different: it reads as a
  // default record and gives six "missing" texts.
  if (value.is_null()) return {};
  auto read = read_material_physics(value);
  // There is no record to judge after a failed reading, so its text is returned alone.
  if (!read) return {"physics: " + render_tracked_failure(read.error())};
  const auto& p = *read;
  std::vector<std::string> out;
  // Missing blocks are collected without returning, so the blocks that are present still get
  // judged; each section below therefore tests its block before using it. mechanical is not asked
  // for here because it may be absent.
  if (!p.basic) out.emplace_back("basic: missing");
  if (!p.rheology) out.emplace_back("rheology: missing");
  if (!p.thermal) out.emplace_back("thermal: missing");
  if (!p.filament) out.emplace_back("filament: missing");
  if (!p.polymer) out.emplace_back("polymer: missing");
  if (!p.manufacturer_recommendations) out.emplace_back("manufacturer_recommendations: missing");

  if (p.basic) {
    const auto& b = *p.basic;
    check_range(out, "basic.density_kg_m3", b.density_kg_m3, 500, 3000);
    // Written as a negated condition so that NaN in any of the three also counts as a problem. tm
    // may equal t_decomp, but tg must be strictly below tm: 60 / 175 / 230 passes and 60 / 240 /
    // 230 fails.
    if (!(b.tg_c < b.tm_c && b.tm_c <= b.t_decomp_onset_c)) {
      out.push_back(fmt::format("basic: expected tg < tm <= t_decomp, got {} / {} / {}",
                                show(b.tg_c), show(b.tm_c), show(b.t_decomp_onset_c)));
    }
  }
  if (p.rheology) {
    const auto& r = *p.rheology;
    check_range(out, "rheology.eta0_at_t_ref_pa_s", r.eta0_at_t_ref_pa_s, 10, 1'000'000);
    check_range(out, "rheology.t_ref_c", r.t_ref_c, 150, 400);
    check_range(out, "rheology.power_law_n", r.power_law_n, 0.1, 1);
    check_range(out, "rheology.tau_star_pa", r.tau_star_pa, 1000, 1'000'000);
    check_range(out, "rheology.activation_energy_kj_mol", r.activation_energy_kj_mol, 10, 200);
  }
  if (p.thermal) {
    const auto& t = *p.thermal;
    check_range(out, "thermal.cp_j_kg_k", t.cp_j_kg_k, 500, 4000);
    check_range(out, "thermal.k_w_m_k", t.k_w_m_k, 0.05, 2);
    // Zero is an accepted value, and the seeded PETG, ABS and ASA entries use it.
    check_range(out, "thermal.d_hm_j_kg", t.d_hm_j_kg, 0, 1'000'000);
  }
  if (p.filament) {
    check_range(out, "filament.diameter_nominal_mm", p.filament->diameter_nominal_mm, 1.5, 3);
    check_range(out, "filament.e_filament_gpa", p.filament->e_filament_gpa, 0.1, 20);
  }
  if (p.polymer) {
    check_range(out, "polymer.gn_plateau_pa", p.polymer->gn_plateau_pa, 10'000, 10'000'000);
  }
  if (p.manufacturer_recommendations) {
    const auto& m = *p.manufacturer_recommendations;
    check_pair(out, "manufacturer_recommendations.t_print_c", m.t_print_c);
    check_pair(out, "manufacturer_recommendations.t_bed_c", m.t_bed_c);
    // These two rules compare against temperatures of the basic block. Without that block they are
    // skipped, and "basic: missing" is already in the list.
    if (p.basic) {
      const double lowest = p.basic->tg_c + 30;
      // The lowest accepted minimum is itself allowed: tg 60 gives 90, so 90 passes and 85 is
      // reported. The negation catches NaN, which check_pair has then reported too.
      if (!(m.t_print_c[0] >= lowest)) {
        out.push_back(
            fmt::format("manufacturer_recommendations.t_print_c: min {} below tg + 30 = {}",
                        show(m.t_print_c[0]), show(lowest)));
      }
      // Independent of the rule above, so one range can break both. A maximum equal to t_decomp
      // passes.
      if (!(m.t_print_c[1] <= p.basic->t_decomp_onset_c)) {
        out.push_back(
            fmt::format("manufacturer_recommendations.t_print_c: max {} above t_decomp {}",
                        show(m.t_print_c[1]), show(p.basic->t_decomp_onset_c)));
      }
    }
  }
  if (p.mechanical) {
    const auto& m = *p.mechanical;
    check_opt_range(out, "mechanical.cte_glass_ppm_k", m.cte_glass_ppm_k, 5, 300);
    check_opt_range(out, "mechanical.cte_rubber_ppm_k", m.cte_rubber_ppm_k, 5, 600);
    check_opt_range(out, "mechanical.e_rubber_mpa", m.e_rubber_mpa, 0.1, 5000);
    check_opt_range(out, "mechanical.poisson", m.poisson, 0.2, 0.5);
    check_opt_range(out, "mechanical.crystallization_shrink_pct", m.crystallization_shrink_pct, 0,
                    5);
    check_opt_range(out, "mechanical.lock_temperature_c", m.lock_temperature_c, -50, 450);
  }
  // Missing blocks come first, then the broken rules in the order of the sections above.
  return out;
}

}  // namespace profile::filament
