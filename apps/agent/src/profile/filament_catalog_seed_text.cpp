#include "profile/filament_catalog_seed.hpp"

namespace profile::filament_catalog {

// clang-format off
const std::string_view kSeedText = R"seed({
  "filaments": [
    {
      "key": "rec.relax.petg",
      "vendor": "REC",
      "name": "RELAX PETG",
      "material": "PETG",
      "color": null,
      "color_hex": null,
      "extra": {
        "physics": {
          "schema_version": 1,
          "version": "2026-05-21",
          "basic": {
            "density_kg_m3": 1300,
            "tg_c": 78,
            "tm_c": 240,
            "t_decomp_onset_c": 280
          },
          "rheology": {
            "eta0_at_t_ref_pa_s": 3000,
            "t_ref_c": 240,
            "power_law_n": 0.28,
            "tau_star_pa": 50000,
            "activation_energy_kj_mol": 60
          },
          "polymer": {
            "gn_plateau_pa": 1000000,
            "avrami_k": 0.005,
            "avrami_m": 1.8,
            "alpha_freeze": 0.20
          },
          "thermal": {
            "cp_j_kg_k": 1700,
            "k_w_m_k": 0.22,
            "d_hm_j_kg": 0
          },
          "filament": {
            "diameter_nominal_mm": 1.75,
            "e_filament_gpa": 1.81
          },
          "manufacturer_recommendations": {
            "t_print_c": [230, 235],
            "t_bed_c": [0, 60],
            "fan_percent": 0,
            "drying_temperature_c": 65,
            "drying_duration_h": 6
          }
        }
      }
    },
    {
      "key": "generic.pla",
      "vendor": "Generic",
      "name": "PLA",
      "material": "PLA",
      "extra": {
        "physics": {
          "schema_version": 1,
          "version": "2026-05-21",
          "basic": {
            "density_kg_m3": 1240,
            "tg_c": 60,
            "tm_c": 175,
            "t_decomp_onset_c": 230
          },
          "rheology": {
            "eta0_at_t_ref_pa_s": 2000,
            "t_ref_c": 210,
            "power_law_n": 0.30,
            "tau_star_pa": 60000,
            "activation_energy_kj_mol": 50
          },
          "polymer": {
            "gn_plateau_pa": 800000,
            "avrami_k": 0.015,
            "avrami_m": 2.5,
            "alpha_freeze": 0.30
          },
          "thermal": {
            "cp_j_kg_k": 1800,
            "k_w_m_k": 0.13,
            "d_hm_j_kg": 45000
          },
          "filament": {
            "diameter_nominal_mm": 1.75,
            "e_filament_gpa": 3.5
          },
          "manufacturer_recommendations": {
            "t_print_c": [195, 215],
            "t_bed_c": [50, 60],
            "fan_percent": 100,
            "drying_temperature_c": 45,
            "drying_duration_h": 4
          }
        }
      }
    },
    {
      "key": "generic.petg",
      "vendor": "Generic",
      "name": "PETG",
      "material": "PETG",
      "extra": {
        "physics": {
          "schema_version": 1,
          "version": "2026-05-21",
          "basic": {
            "density_kg_m3": 1270,
            "tg_c": 80,
            "tm_c": 240,
            "t_decomp_onset_c": 280
          },
          "rheology": {
            "eta0_at_t_ref_pa_s": 3500,
            "t_ref_c": 240,
            "power_law_n": 0.28,
            "tau_star_pa": 55000,
            "activation_energy_kj_mol": 62
          },
          "polymer": {
            "gn_plateau_pa": 1000000,
            "avrami_k": 0.005,
            "avrami_m": 1.8,
            "alpha_freeze": 0.20
          },
          "thermal": {
            "cp_j_kg_k": 1700,
            "k_w_m_k": 0.22,
            "d_hm_j_kg": 0
          },
          "filament": {
            "diameter_nominal_mm": 1.75,
            "e_filament_gpa": 2.0
          },
          "manufacturer_recommendations": {
            "t_print_c": [230, 250],
            "t_bed_c": [60, 80],
            "fan_percent": 30,
            "drying_temperature_c": 65,
            "drying_duration_h": 6
          }
        }
      }
    },
    {
      "key": "generic.abs",
      "vendor": "Generic",
      "name": "ABS",
      "material": "ABS",
      "extra": {
        "physics": {
          "schema_version": 1,
          "version": "2026-05-21",
          "basic": {
            "density_kg_m3": 1040,
            "tg_c": 105,
            "tm_c": 220,
            "t_decomp_onset_c": 270
          },
          "rheology": {
            "eta0_at_t_ref_pa_s": 8000,
            "t_ref_c": 240,
            "power_law_n": 0.25,
            "tau_star_pa": 40000,
            "activation_energy_kj_mol": 80
          },
          "polymer": {
            "gn_plateau_pa": 1500000
          },
          "thermal": {
            "cp_j_kg_k": 1500,
            "k_w_m_k": 0.17,
            "d_hm_j_kg": 0
          },
          "filament": {
            "diameter_nominal_mm": 1.75,
            "e_filament_gpa": 2.2
          },
          "manufacturer_recommendations": {
            "t_print_c": [240, 260],
            "t_bed_c": [90, 110],
            "fan_percent": 0,
            "drying_temperature_c": 80,
            "drying_duration_h": 4
          }
        }
      }
    },
    {
      "key": "generic.asa",
      "vendor": "Generic",
      "name": "ASA",
      "material": "ASA",
      "extra": {
        "physics": {
          "schema_version": 1,
          "version": "2026-05-21",
          "basic": {
            "density_kg_m3": 1070,
            "tg_c": 105,
            "tm_c": 220,
            "t_decomp_onset_c": 270
          },
          "rheology": {
            "eta0_at_t_ref_pa_s": 9000,
            "t_ref_c": 240,
            "power_law_n": 0.25,
            "tau_star_pa": 42000,
            "activation_energy_kj_mol": 82
          },
          "polymer": {
            "gn_plateau_pa": 1500000
          },
          "thermal": {
            "cp_j_kg_k": 1500,
            "k_w_m_k": 0.17,
            "d_hm_j_kg": 0
          },
          "filament": {
            "diameter_nominal_mm": 1.75,
            "e_filament_gpa": 2.2
          },
          "manufacturer_recommendations": {
            "t_print_c": [240, 260],
            "t_bed_c": [95, 110],
            "fan_percent": 0,
            "drying_temperature_c": 80,
            "drying_duration_h": 4
          }
        }
      }
    },
    {
      "key": "generic.pa6",
      "vendor": "Generic",
      "name": "PA6 (Nylon)",
      "material": "PA",
      "extra": {
        "physics": {
          "schema_version": 1,
          "version": "2026-06-07",
          "basic": {
            "density_kg_m3": 1140,
            "tg_c": 50,
            "tm_c": 220,
            "t_decomp_onset_c": 350
          },
          "rheology": {
            "eta0_at_t_ref_pa_s": 1500,
            "t_ref_c": 260,
            "power_law_n": 0.30,
            "tau_star_pa": 45000,
            "activation_energy_kj_mol": 70
          },
          "polymer": {
            "gn_plateau_pa": 1200000,
            "avrami_k": 0.08,
            "avrami_m": 2.8,
            "alpha_freeze": 0.45
          },
          "thermal": {
            "cp_j_kg_k": 2100,
            "k_w_m_k": 0.25,
            "d_hm_j_kg": 70000
          },
          "filament": {
            "diameter_nominal_mm": 1.75,
            "e_filament_gpa": 1.5
          },
          "manufacturer_recommendations": {
            "t_print_c": [250, 290],
            "t_bed_c": [40, 80],
            "fan_percent": 0,
            "drying_temperature_c": 80,
            "drying_duration_h": 8
          }
        }
      }
    },
    {
      "key": "generic.peek",
      "vendor": "Generic",
      "name": "PEEK",
      "material": "PEEK",
      "extra": {
        "physics": {
          "schema_version": 1,
          "version": "2026-09-20",
          "basic": {
            "density_kg_m3": 1300,
            "tg_c": 143,
            "tm_c": 343,
            "t_decomp_onset_c": 460
          },
          "rheology": {
            "eta0_at_t_ref_pa_s": 1800,
            "t_ref_c": 400,
            "power_law_n": 0.72,
            "tau_star_pa": 45000,
            "activation_energy_kj_mol": 78
          },
          "polymer": {
            "gn_plateau_pa": 400000,
            "avrami_k": 0.05,
            "avrami_m": 2.5,
            "alpha_freeze": 0.35
          },
          "thermal": {
            "cp_j_kg_k": 2200,
            "k_w_m_k": 0.25,
            "d_hm_j_kg": 130000
          },
          "filament": {
            "diameter_nominal_mm": 1.75,
            "e_filament_gpa": 3.6
          },
          "manufacturer_recommendations": {
            "t_print_c": [380, 430],
            "t_bed_c": [130, 150],
            "fan_percent": 0,
            "drying_temperature_c": 120,
            "drying_duration_h": 6
          }
        }
      }
    },
    {
      "key": "generic.pps",
      "vendor": "Generic",
      "name": "PPS",
      "material": "PPS",
      "extra": {
        "physics": {
          "schema_version": 1,
          "version": "2026-09-20",
          "basic": {
            "density_kg_m3": 1350,
            "tg_c": 90,
            "tm_c": 280,
            "t_decomp_onset_c": 400
          },
          "rheology": {
            "eta0_at_t_ref_pa_s": 900,
            "t_ref_c": 320,
            "power_law_n": 0.68,
            "tau_star_pa": 38000,
            "activation_energy_kj_mol": 62
          },
          "polymer": {
            "gn_plateau_pa": 350000,
            "avrami_k": 0.09,
            "avrami_m": 2.6,
            "alpha_freeze": 0.4
          },
          "thermal": {
            "cp_j_kg_k": 1100,
            "k_w_m_k": 0.29,
            "d_hm_j_kg": 90000
          },
          "filament": {
            "diameter_nominal_mm": 1.75,
            "e_filament_gpa": 3.8
          },
          "manufacturer_recommendations": {
            "t_print_c": [300, 330],
            "t_bed_c": [120, 140],
            "fan_percent": 0,
            "drying_temperature_c": 110,
            "drying_duration_h": 6
          }
        }
      }
    },
    {
      "key": "fiberlogy.bvoh",
      "vendor": "Fiberlogy",
      "name": "BVOH — soluble support",
      "material": "BVOH",
      "color": "Natural",
      "color_hex": "#EAF7FF",
      "description": "Fiberlogy BVOH water-soluble support. Pair with PA6/PA6-T on the RX517 IDEX — support interface (or full support) on slot 2.",
      "extra": {
        "physics": {
          "schema_version": 1,
          "version": "2026-07-12",
          "basic": {
            "density_kg_m3": 1140,
            "tg_c": 68,
            "tm_c": 175,
            "t_decomp_onset_c": 225,
            "softening_c": 92
          },
          "manufacturer_recommendations": {
            "t_print_c": [190, 220],
            "t_bed_c": [50, 70],
            "fan_percent": 90,
            "drying_temperature_c": 50,
            "drying_duration_h": 8
          }
        }
      }
    }
  ]
}
)seed";
// clang-format on

}  // namespace profile::filament_catalog
