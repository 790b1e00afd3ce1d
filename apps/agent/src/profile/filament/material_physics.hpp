#pragma once
// The physical model of a filament material, kept as the `physics` member of a filament catalog
// entry's extra JSON. Reading checks types and presence only and names the failing place; the
// catalog's plausibility check (physics_problems) judges the values.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace profile::filament {

struct MaterialPhysicsBasic {
  double density_kg_m3 = 0;
  double tg_c = 0;
  double tm_c = 0;
  double t_decomp_onset_c = 0;
  std::optional<double> softening_c;
  bool operator==(const MaterialPhysicsBasic&) const = default;
  static const record::Shape& record_shape();
};

struct MaterialPhysicsRheology {
  double eta0_at_t_ref_pa_s = 0;
  double t_ref_c = 0;
  double power_law_n = 0;
  double tau_star_pa = 0;
  double activation_energy_kj_mol = 0;
  bool operator==(const MaterialPhysicsRheology&) const = default;
  static const record::Shape& record_shape();
};

struct MaterialPhysicsPolymer {
  double gn_plateau_pa = 0;
  std::optional<double> avrami_k;
  std::optional<double> avrami_m;
  std::optional<double> alpha_freeze;
  bool operator==(const MaterialPhysicsPolymer&) const = default;
  static const record::Shape& record_shape();
};

struct MaterialPhysicsThermal {
  double cp_j_kg_k = 0;
  double k_w_m_k = 0;
  double d_hm_j_kg = 0;
  bool operator==(const MaterialPhysicsThermal&) const = default;
  static const record::Shape& record_shape();
};

struct MaterialPhysicsFilament {
  double diameter_nominal_mm = 0;
  double e_filament_gpa = 0;
  bool operator==(const MaterialPhysicsFilament&) const = default;
  static const record::Shape& record_shape();
};

// [minimum, maximum]
using Range = std::array<double, 2>;

struct MaterialPhysicsRecommendations {
  Range t_print_c{};
  Range t_bed_c{};
  double fan_percent = 0;
  double drying_temperature_c = 0;
  double drying_duration_h = 0;
  bool operator==(const MaterialPhysicsRecommendations&) const = default;
  static const record::Shape& record_shape();
};

struct MaterialPhysicsMechanical {
  std::optional<double> cte_glass_ppm_k;
  std::optional<double> cte_rubber_ppm_k;
  std::optional<double> e_rubber_mpa;
  std::optional<double> poisson;
  std::optional<double> crystallization_shrink_pct;
  std::optional<double> lock_temperature_c;
  bool operator==(const MaterialPhysicsMechanical&) const = default;
  static const record::Shape& record_shape();
};

struct MaterialPhysics {
  std::uint32_t schema_version = 0;
  std::string version;
  std::optional<MaterialPhysicsBasic> basic;
  std::optional<MaterialPhysicsRheology> rheology;
  std::optional<MaterialPhysicsPolymer> polymer;
  std::optional<MaterialPhysicsThermal> thermal;
  std::optional<MaterialPhysicsFilament> filament;
  std::optional<MaterialPhysicsRecommendations> manufacturer_recommendations;
  std::optional<MaterialPhysicsMechanical> mechanical;
  bool operator==(const MaterialPhysics&) const = default;
  static const record::Shape& record_shape();
};

// "<path>: <text>", or the text alone when the path is empty.
std::string render_tracked_failure(const record::Error& failure);

// Reads the value (left untouched) into the record, or the first failure with its path.
std::expected<MaterialPhysics, record::Error> read_material_physics(const record::Value& value);

// The written form as a value; record::to_text(physics) gives it in declaration order. Absent
// blocks from basic to manufacturer_recommendations are null; an absent mechanical block and
// absent optional numbers are left out.
record::Value write_material_physics(const MaterialPhysics& physics);

// The catalog's plausibility check: one text per broken rule, empty when acceptable. A null
// value gives no problem; a value that does not read gives "physics: " and the reading failure.
std::vector<std::string> physics_problems(const record::Value& value);
// The same, as the check of the catalog writes runs it.
inline std::vector<std::string> check_physics(const record::Value& value) {
  return physics_problems(value);
}

}  // namespace profile::filament
