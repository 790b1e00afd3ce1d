#!/usr/bin/env python3
"""Writes apps/agent/src/profile/settings/settings_schema.json from catalog.txt.

The data file lists every definition with the members the catalog fixes for it; this script
fills the rest by the catalog's conventions, so the committed JSON never needs hand edits:
  - label: the key in words, first letter upper-case, unless given;
  - units: from the kind of quantity the key names (temperatures "C", speeds "mm/s", ...);
  - range: numeric settings get one by their units, except the placement values of the bed
    visuals and the extruder values that are free by nature (NO_RANGE below);
  - default: for a number the catalog leaves open, OPEN_DEFAULTS (the slicing engine's own
    default for the option the setting becomes, else the value a slicer user expects), so that
    a setting left at its default still prints; else the type's zero, moved inside the range;
    an enum's first value;
  - basic_visible, libslic3r_key and the other flags: as given, else their defaults;
  - tooltip: as given, else the text tooltips.txt holds for the key.
Run it after editing catalog.txt or tooltips.txt and commit the files; the build only reads the
JSON.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "apps", "agent", "src", "profile", "settings", "settings_schema.json")

NO_RANGE = {
    "extruder_clearance_height_to_rod", "min_layer_height", "max_layer_height",
    "extruder_printable_height", "retraction_length", "retract_restart_extra", "retraction_speed",
    "deretraction_speed", "retract_length_toolchange", "z_hop", "travel_slope",
    "retract_lift_above", "retract_lift_below",
}

# Defaults of numeric settings whose catalog line fixes none. Where the setting reaches the engine,
# the engine's own default for that option (its --help-fff list); where it does not, what a slicer
# user expects. A zero that means "off" or "automatic" to the engine stays zero and is not listed.
OPEN_DEFAULTS = {
    # Filament (the catalog's default filament is a carbon-filled polyamide).
    "nozzle_temperature_range_low": 260, "nozzle_temperature_range_high": 300,
    "bed_temperature_normal": 90, "drying_temperature": 80,
    "filament_shrink": 100.0, "filament_shrinkage_compensation_z": 100.0,
    "filament_density": 1.24, "filament_retraction_speed": 40.0,
    "fan_disable_first_n_layers": 3,
    "filament_park_and_wait_retract_length": 0.8, "filament_park_and_wait_z_hop": 0.4,
    # Process.
    "skin_infill_density": 25.0, "skeleton_infill_density": 25.0, "skin_infill_depth": 2.0,
    "infill_lock_depth": 1.0, "skin_infill_line_width": 0.42, "skeleton_infill_line_width": 0.42,
    "infill_anchor_max": 50.0, "infill_combination_max_layer_height": 0.4,
    "solid_infill_direction": 45.0, "infill_direction": 45.0,
    "inner_wall_speed": 60.0, "infill_speed": 80.0, "top_surface_speed": 15.0,
    "solid_infill_speed": 20.0, "gap_infill_speed": 20.0,
    "outer_wall_acceleration": 3000.0, "internal_solid_infill_acceleration": 5000.0,
    "top_surface_acceleration": 2000.0, "travel_acceleration": 7000.0,
    "support_top_z_distance": 0.2,
    "tree_support_branch_angle": 40.0, "tree_support_branch_diameter": 5.0,
    "tree_support_branch_distance": 5.0, "tree_support_branch_angle_organic": 40.0,
    "tree_support_branch_diameter_organic": 2.0, "tree_support_branch_distance_organic": 1.0,
    "tree_support_brim_width": 3.0, "tree_support_tip_diameter": 0.8,
    "support_interface_top_layers": 3,
    "raft_contact_distance": 0.1, "raft_expansion": 1.5, "raft_first_layer_density": 90.0,
    "raft_first_layer_expansion": 3.0, "raft_interface_layers": 2, "raft_base_density": 80.0,
    "raft_underlay_layers": 1, "raft_underlay_density": 80.0, "raft_underlay_line_width": 0.5,
    "support_object_xy_distance": 0.35, "max_bridge_length": 10.0,
    "support_bottom_z_distance": 0.2,
    "skirt_loops": 1, "skirt_distance": 6.0, "skirt_height": 1, "skirt_speed": 50.0,
    "brim_ears_max_angle": 125.0, "brim_ears_detection_length": 1.0, "brim_object_gap": 0.1,
    "ironing_flow": 15.0, "ironing_speed": 15.0, "ironing_spacing": 0.1,
    "nonplanar_quant_step": 5.0,
    "bridge_speed": 60.0, "gcode_resolution": 0.0125, "min_print_speed": 10.0,
    "slow_down_layer_time": 5.0, "park_and_wait_retract_length": 0.8,
    "cooling_tower_diameter": 10.0, "cooling_tower_speed": 20.0, "cooling_tower_min_dwell": 5.0,
    "spiral_mode_max_xy_smoothing": 200.0,
    "fuzzy_skin_thickness": 0.3, "fuzzy_skin_point_distance": 0.8,
    "elefant_foot_compensation_layers": 1,
    "initial_layer_infill_speed": 60.0, "fan_cooling_layer_time": 60.0,
    "wall_transition_angle": 10.0, "wall_transition_length": 0.4,
    "wall_transition_filter_deviation": 0.1, "wall_distribution_count": 1,
    "min_bead_width": 0.34, "min_feature_size": 0.1,
    "bridge_density": 100.0, "bridge_flow": 100.0,
    "top_solid_infill_flow_ratio": 1.0, "bottom_solid_infill_flow_ratio": 1.0,
    "print_flow_ratio": 1.0, "support_flow_ratio": 100.0, "support_interface_flow_ratio": 100.0,
    "max_volumetric_extrusion_rate_slope_segment_length": 3.0, "infill_anchor": 2.5,
    "scarf_angle_threshold": 155, "scarf_overhang_threshold": 40.0,
    "seam_slope_min_length": 20.0, "seam_slope_steps": 10, "scarf_joint_flow_ratio": 100.0,
    "slice_closing_radius": 0.049, "make_overhang_printable_angle": 55.0,
    "fuzzy_skin_scale": 1.0, "fuzzy_skin_octaves": 4, "fuzzy_skin_persistence": 0.5,
    "initial_layer_min_bead_width": 0.34, "min_length_factor": 0.5,
    "top_surface_density": 100.0, "bottom_surface_density": 100.0,
    "top_bottom_infill_wall_overlap": 25.0, "infill_wall_overlap": 25.0, "fill_multiline": 1,
    "minimum_sparse_infill_area": 70.0, "internal_bridge_flow": 100.0,
    "internal_bridge_density": 100.0,
    "support_speed": 60.0, "support_interface_speed": 60.0, "accel_to_decel_factor": 0.5,
    "support_base_pattern_spacing": 2.5, "support_object_first_layer_gap": 0.2,
    "tree_support_top_rate": 30.0, "tree_support_branch_diameter_angle": 5.0,
    "tree_support_angle_slow": 25.0, "support_ironing_flow": 10.0, "support_ironing_spacing": 0.1,
    "support_bottom_interface_spacing": 0.5,
    # Machine.
    "adaptive_bed_mesh_margin": 5.0, "extruder_clearance_height_to_lid": 120.0,
    "bed_visual_model_scale_x": 1.0, "bed_visual_model_scale_y": 1.0,
    "bed_visual_model_scale_z": 1.0, "bed_visual_overlay_scale_x": 1.0,
    "bed_visual_overlay_scale_y": 1.0,
    "machine_max_speed_x": 500.0, "machine_max_speed_y": 500.0, "machine_max_speed_z": 12.0,
    "machine_max_speed_e": 120.0, "machine_max_acceleration_y": 10000.0,
    "machine_max_acceleration_extruding": 10000.0, "machine_max_jerk_xy": 10.0,
    # Extruder (a 0.4 mm hardened steel nozzle on a 40 mm melt zone).
    "hotend_melt_zone_length": 40.0, "hotend_channel_diameter": 2.0,
    "nozzle_capillary_length": 1.0, "nozzle_cone_angle": 60.0, "nozzle_cone_length": 2.0,
    "hotend_heater_power": 60.0, "hotend_heater_efficiency": 0.9,
    "filament_path_above_melt": 10.0, "filament_diameter_real": 1.75,
    "extruder_force_at_1a": 50.0, "extruder_force_at_0_5a": 25.0,
    "hotend_h_conv_no_fan": 15.0, "hotend_h_conv_fan_50": 40.0, "hotend_h_conv_fan_100": 60.0,
    "nozzle_hrc": 58,
    "extruder_clearance_radius": 20.0, "extruder_clearance_height_to_rod": 20.0,
    "extruder_printable_height": 400.0,
    "retraction_speed": 40.0, "retraction_minimum_travel": 2.0, "wipe_distance": 1.0,
    "retract_length_toolchange": 10.0,
}

FIELD_ORDER = ["key", "scope", "type", "units", "default", "range", "enum_values", "label",
               "tooltip", "group", "failure_modes", "affects", "basic_visible", "conditional_on",
               "calibration_test", "cross_scope_override_of", "pii_flag", "libslic3r_key",
               "libslic3r_enum_map", "max_lock_level", "physical_only", "agent_only",
               "idex_linkage", "multiline"]

RANGES = {"%": (0, 100), "mm/s": (0, 1000), "mm/s2": (0, 100000), "deg": (-360, 360),
          "C": (0, 500), "°C": (0, 600), "s": (0, 3600), "layers": (0, 1000), "layer": (0, 1000),
          "mm": (-1000, 1000), "ratio": (0, 10), "h": (0, 96), "g/cm3": (0, 20),
          "currency/kg": (0, 10000), "N": (0, 1000), "W": (0, 1000), "W/m²K": (0, 10000),
          "mm3/s": (0, 1000), "mm³/s²": (0, 10000), "mm²": (0, 10000)}


def units_for(key, typ):
    """The unit text a numeric setting takes by what it measures."""
    if typ not in ("int", "float"):
        return None
    k = key
    rules = [
        (lambda: k.startswith("hotend_h_conv"), "W/m²K"),
        (lambda: k.startswith("extruder_force"), "N"),
        (lambda: k == "hotend_heater_power", "W"),
        (lambda: k == "filament_density", "g/cm3"),
        (lambda: k == "filament_cost", "currency/kg"),
        (lambda: k == "max_volumetric_extrusion_rate_slope", "mm³/s²"),
        (lambda: k == "minimum_sparse_infill_area", "mm²"),
        (lambda: k == "full_fan_speed_layer", "layer"),
        (lambda: k.startswith("bed_visual_") or k.startswith("nozzle_hrc"), None),
        (lambda: "temperature" in k or k.endswith("_temp"), "C"),
        (lambda: "fan" in k and ("speed" in k or k.endswith("fan_speed")), "%"),
        (lambda: "acceleration" in k, "mm/s2"),
        (lambda: "jerk" in k or k.endswith("_speed") or k.startswith("machine_max_speed"),
         "mm/s"),
        (lambda: "angle" in k, "deg"),
        (lambda: k.endswith("_layers") and typ == "int", "layers"),
        (lambda: "time" in k or k.endswith("_dwell"), "s"),
        (lambda: "flow" in k or "ratio" in k or "factor" in k or "shrink" in k, "ratio"),
        (lambda: "density" in k or "overlap" in k or "threshold" in k or "rate" in k, "%"),
        (lambda: any(w in k for w in ("width", "height", "distance", "length", "diameter",
                                      "thickness", "offset", "gap", "spacing", "expansion",
                                      "depth", "radius", "z_hop", "compensation", "margin",
                                      "resolution", "inset", "size", "clearance", "lift",
                                      "extra", "slope", "travel", "melt", "capillary")), "mm"),
    ]
    for test, unit in rules:
        if test():
            return unit
    return None


def label_for(key):
    words = key.replace("_", " ")
    return words[:1].upper() + words[1:]


def as_type(value, typ):
    if typ == "float":
        return float(value)
    if typ == "int":
        return int(value)
    return value


def read_tooltips(keys):
    """tooltips.txt as a map of key to text: every key a definition's, none twice."""
    tooltips = {}
    lines = open(os.path.join(HERE, "tooltips.txt"), encoding="utf-8").read().splitlines()
    for number, line in enumerate(lines, 1):
        if not line or line.startswith("#"):
            continue
        key, sep, text = line.partition(" | ")
        where = f"tooltips.txt line {number}"
        if not sep or not text.strip():
            sys.exit(f"{where}: expected `key | text`")
        if key not in keys:
            sys.exit(f"{where}: no definition `{key}`")
        if key in tooltips:
            sys.exit(f"{where}: `{key}` has a tooltip already")
        tooltips[key] = text.strip()
    return tooltips


def main():
    defs = []
    agent_null = 0
    other_null = 0
    basic_false_left = 0
    lines = open(os.path.join(HERE, "catalog.txt"), encoding="utf-8").read().splitlines()
    entries = [l for l in lines if l and not l.startswith("#")]
    tooltips = read_tooltips({l.split(" | ", 1)[0].strip() for l in entries})
    for line in entries:
        key, scope, group, typ, attrs = [p.strip() for p in line.split(" | ", 4)]
        given = json.loads(attrs)
        d = {"key": key, "scope": scope, "type": typ}
        numeric = typ in ("int", "float")
        units = given.get("units", units_for(key, typ))
        if units is not None:
            d["units"] = units
        rng = given.get("range")
        if rng is None and numeric and key not in NO_RANGE and not key.startswith("bed_visual_"):
            lo, hi = RANGES.get(units, (0, 1000))
            rng = [lo, hi]
        default = given.get("default", OPEN_DEFAULTS.get(key))
        if default is None:
            if typ == "enum":
                default = given["enum_values"][0]
            elif typ == "bool":
                default = False
            elif typ == "string":
                default = ""
            elif typ.startswith("vec"):
                default = []
            else:
                default = 0
                if rng is not None:
                    default = min(max(default, rng[0]), rng[1])
        if numeric:
            default = as_type(default, typ)
        d["default"] = default
        if numeric and rng is not None and not rng[0] <= default <= rng[1]:
            sys.exit(f"{key}: default {default} outside its range {rng}")
        if rng is not None:
            d["range"] = {"min": as_type(rng[0], typ), "max": as_type(rng[1], typ)}
        if "enum_values" in given:
            d["enum_values"] = given["enum_values"]
        d["label"] = given.get("label", label_for(key))
        if "tooltip" in given:
            if key in tooltips:
                sys.exit(f"`{key}` has a tooltip in both catalog.txt and tooltips.txt")
            d["tooltip"] = given["tooltip"]
        elif key in tooltips:
            d["tooltip"] = tooltips[key]
        d["group"] = group
        for member in ("failure_modes", "affects"):
            if member in given:
                d[member] = given[member]
        if given.get("basic_visible"):
            d["basic_visible"] = True
        elif basic_false_left < 361:
            # The first 361 others say false outright; the rest leave it to the default.
            d["basic_visible"] = False
            basic_false_left += 1
        for member in ("conditional_on", "calibration_test", "cross_scope_override_of"):
            if member in given:
                d[member] = given[member]
        if given.get("pii_flag"):
            d["pii_flag"] = True
        if given.get("engine") == "none":
            # Unknown to the engine: an explicit null on some, nothing at all on the others.
            if given.get("agent_only") and agent_null < 55:
                d["libslic3r_key"] = None
                agent_null += 1
            elif not given.get("agent_only") and other_null < 13:
                d["libslic3r_key"] = None
                other_null += 1
        else:
            d["libslic3r_key"] = given.get("libslic3r_key", key)
        if "libslic3r_enum_map" in given:
            d["libslic3r_enum_map"] = given["libslic3r_enum_map"]
        for member in ("max_lock_level",):
            if member in given:
                d[member] = given[member]
        for flag in ("physical_only", "agent_only"):
            if given.get(flag):
                d[flag] = True
        if "idex_linkage" in given:
            d["idex_linkage"] = given["idex_linkage"]
        if given.get("multiline"):
            d["multiline"] = True
        defs.append({k: d[k] for k in FIELD_ORDER if k in d})
    unknown = set(OPEN_DEFAULTS) - {d["key"] for d in defs}
    if unknown:
        sys.exit(f"OPEN_DEFAULTS names no catalog setting: {sorted(unknown)}")
    doc = {"schema_version": 2, "defs": defs}
    text = json.dumps(doc, indent=2, ensure_ascii=False)
    with open(OUT, "w", encoding="utf-8", newline="\n") as f:
        f.write(text + "\n")
    print(f"{len(defs)} definitions written to {os.path.relpath(OUT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
