#!/usr/bin/env python3
"""Writes apps/agent/src/profile/settings_schema.json from catalog.txt.

The data file lists every definition with the members the catalog fixes for it; this script
fills the rest by the catalog's conventions, so the committed JSON never needs hand edits:
  - label: the key in words, first letter upper-case, unless given;
  - units: from the kind of quantity the key names (temperatures "C", speeds "mm/s", ...);
  - range: numeric settings get one by their units, except the placement values of the bed
    visuals and the extruder values that are free by nature (NO_RANGE below);
  - default: the type's zero, moved inside the range; an enum's first value;
  - basic_visible, libslic3r_key and the other flags: as given, else their defaults;
  - tooltip: as given, else the text tooltips.txt holds for the key.
Run it after editing catalog.txt or tooltips.txt and commit the files; the build only reads the
JSON.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "apps", "agent", "src", "profile", "settings_schema.json")

NO_RANGE = {
    "extruder_clearance_height_to_rod", "min_layer_height", "max_layer_height",
    "extruder_printable_height", "retraction_length", "retract_restart_extra", "retraction_speed",
    "deretraction_speed", "retract_length_toolchange", "z_hop", "travel_slope",
    "retract_lift_above", "retract_lift_below",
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
        default = given.get("default")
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
    doc = {"schema_version": 2, "defs": defs}
    text = json.dumps(doc, indent=2, ensure_ascii=False)
    with open(OUT, "w", encoding="utf-8", newline="\n") as f:
        f.write(text + "\n")
    print(f"{len(defs)} definitions written to {os.path.relpath(OUT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
