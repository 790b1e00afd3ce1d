#include "translate.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "option_table.hpp"

namespace slicer_daemon {
namespace {

using nlohmann::json;

std::string number_text(const json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  double d = v.get<double>();
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  return fmt::format("{}", d);
}

// The ini form is one line per key; the engine reads "\n" escapes in its texts.
std::string one_line(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c != '\r')
      out += c;
  }
  return out;
}

// One item of a per-extruder list of texts: quoted, with the engine's escapes. (An unquoted empty
// item is read as garbage by the engine.)
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"')
      out += '\\', out += c;
    else if (c == '\n')
      out += "\\n";
    else if (c != '\r')
      out += c;
  }
  return out + "\"";
}

// Whether `value` is one of the comma-separated `list`.
bool in_list(std::string_view list, std::string_view value) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (list.substr(0, comma) == value) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Numbers plainly, booleans as 1/0, texts on one line, lists of numbers or texts comma-separated.
std::optional<std::string> plain_text(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number()) return number_text(v);
  if (v.is_string()) return one_line(v.get<std::string>());
  if (v.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i].is_array() || v[i].is_object()) return std::nullopt;
      auto t = plain_text(v[i]);
      if (!t) return std::nullopt;
      if (i) out += ',';
      out += *t;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> bed_shape_text(const json& v) {
  if (!v.is_array() || v.size() < 3) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto& p = v[i];
    if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) {
      return std::nullopt;
    }
    if (i) out += ',';
    out += number_text(p[0]) + "x" + number_text(p[1]);
  }
  return out;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Variables the engine defines besides its options (custom G-code may use them).
bool engine_variable(std::string_view name) {
  static const std::set<std::string_view> kNames = {"current_extruder",
                                                    "current_object_idx",
                                                    "layer_num",
                                                    "layer_z",
                                                    "max_layer_z",
                                                    "previous_extruder",
                                                    "next_extruder",
                                                    "toolchange_z",
                                                    "total_layer_count",
                                                    "input_filename",
                                                    "input_filename_base",
                                                    "timestamp",
                                                    "year",
                                                    "month",
                                                    "day",
                                                    "hour",
                                                    "minute",
                                                    "second",
                                                    "version",
                                                    "first_layer_print_min",
                                                    "first_layer_print_max",
                                                    "first_layer_print_size",
                                                    "print_bed_min",
                                                    "print_bed_max",
                                                    "print_bed_size",
                                                    "print_preset",
                                                    "filament_preset",
                                                    "printer_preset",
                                                    "physical_printer_preset",
                                                    "num_extruders",
                                                    "is_extruder_used",
                                                    "has_wipe_tower",
                                                    "initial_extruder",
                                                    "initial_tool",
                                                    "extruded_volume",
                                                    "total_weight",
                                                    "total_toolchanges",
                                                    "color_change_extruder",
                                                    "scale",
                                                    "zhop",
                                                    "num_objects",
                                                    "num_instances",
                                                    "total_cost",
                                                    "normal_print_time",
                                                    "silent_print_time",
                                                    "used_filament",
                                                    "extruded_weight",
                                                    "extruded_volume_total",
                                                    "extruded_weight_total",
                                                    "total_wipe_tower_cost",
                                                    "total_wipe_tower_filament"};
  return kNames.contains(name);
}

struct Catalog {
  std::map<std::string, const json*> by_key;
  std::map<std::string, std::string> by_engine_name;  // the catalog's engine name -> its key
};

Catalog index_catalog(const json& catalog) {
  Catalog c;
  if (auto it = catalog.find("defs"); it != catalog.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (!d.is_object() || !d.contains("key") || !d["key"].is_string()) continue;
      const auto& key = d["key"].get_ref<const std::string&>();
      c.by_key.emplace(key, &d);
      if (auto e = d.find("libslic3r_key"); e != d.end() && e->is_string()) {
        c.by_engine_name.emplace(e->get<std::string>(), key);
      }
    }
  }
  return c;
}

class Translator {
 public:
  // `engine_keys` null: every option the table names is the engine's.
  // `spool`: the position of the spool the slice prints with.
  Translator(const json& catalog, const std::set<std::string>* engine_keys, std::size_t spool)
      : catalog_(index_catalog(catalog)), engine_(engine_keys), spool_(spool) {}

  void section(const json& values, std::string_view scope) {
    if (!values.is_object()) return;
    for (const auto& [key, value] : values.items()) {
      auto d = catalog_.by_key.find(key);
      if (d == catalog_.by_key.end()) continue;
      const json& def = *d->second;
      if (def.value("scope", "") != scope) continue;
      // The agent's own settings; those that name an engine setting are still the engine's to
      // take (the head's clearances and print volume).
      auto name = def.find("libslic3r_key");
      const bool named = name != def.end() && name->is_string();
      if (flag(def, "agent_only") && !named) continue;
      // The support filaments: none of its own (0) or the printing spool's number is the
      // filament the slice prints everything with anyway.
      if ((key == "support_filament_index" || key == "support_interface_filament") &&
          value.is_number() &&
          (value.get<double>() == 0 || value.get<double>() == static_cast<double>(spool_ + 1))) {
        continue;
      }
      // A raft the process does not enable has no layers, whatever its count says.
      if (key == "raft_layers" && !flag(values, "enable_raft")) {
        setting(key, def, json(0));
        continue;
      }
      setting(key, def, value);
    }
  }

  EngineConfig finish() && {
    // The filament overrides stay nil whatever the document held: the extruder's values already
    // carry a filament value that won.
    for (const auto& row : option_table()) {
      if (row.form == Form::kNoOverride && has(std::string(row.option))) {
        out_.options[std::string(row.option)] = "nil";
      }
    }
    if (klipper_) adapt_for_klipper();
    return std::move(out_);
  }

 private:
  void warn(const std::string& key, std::string reason) {
    std::string text = key + ": " + reason;
    if (!warned_.insert(text).second) return;
    out_.warnings.push_back(std::move(text));
    out_.left_out.push_back({key, std::move(reason)});
  }

  static bool flag(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
  }

  // Whether `value` is the catalog's default for `def`: integers and floats of one number are
  // one value (a stored 1.0 is the default 1).
  static bool is_default(const json& def, const json& value) {
    auto d = def.find("default");
    if (d == def.end()) return false;
    if (d->is_number() && value.is_number()) return d->get<double>() == value.get<double>();
    return *d == value;
  }

  // Without a listing of the engine's options, every option the table names is taken as one.
  bool has(const std::string& option) const {
    return engine_ == nullptr || engine_->contains(option);
  }

  void setting(const std::string& key, const json& def, const json& value) {
    const OptionRow* row = find_option_row(key);
    const bool as_default = is_default(def, value);
    if (row == nullptr) {
      // A setting the catalog says the engine has, which the engine is not given here, is
      // reported even at its default: the engine's own default is what prints.
      auto name = def.find("libslic3r_key");
      if (!as_default || (name != def.end() && name->is_string())) {
        warn(key, "not supported by the slicing engine");
      }
      return;
    }
    if (row->form == Form::kNone) {
      if (!as_default) {
        warn(key, fmt::format("not supported by the slicing engine ({})", row->note));
      }
      return;
    }
    if (row->form == Form::kImplied) {
      auto bar = row->note.find('|');
      std::string given = value.is_string()    ? value.get<std::string>()
                          : value.is_boolean() ? (value.get<bool>() ? "true" : "false")
                          : value.is_number()  ? number_text(value)
                                               : value.dump();
      if (!in_list(row->note.substr(0, bar), given)) {
        warn(key, fmt::format("\"{}\" is not supported by the slicing engine ({})", given,
                              row->note.substr(bar + 1)));
      }
      return;
    }
    if (row->form == Form::kNoOverride || row->form == Form::kUnused) return;
    std::string option(row->option);
    if (!has(option)) {
      warn(key, "not supported by the slicing engine");
      return;
    }
    auto cannot = [&] { warn(key, "value cannot be given to the slicing engine"); };
    switch (row->form) {
      case Form::kPlain: {
        auto t = plain_text(value);
        if (!t) return cannot();
        out_.options[option] = *t;
        break;
      }
      case Form::kPercent:
        if (!value.is_number()) return cannot();
        out_.options[option] = number_text(value) + "%";
        break;
      case Form::kFactor:
        if (!value.is_number()) return cannot();
        out_.options[option] = fmt::format("{:.12g}", value.get<double>() / 100.0);
        break;
      case Form::kSpeed:
        if (!value.is_number()) return cannot();
        if (value.get<double>() <= 0) {
          warn(key, fmt::format("{} would stop the printer, the engine's default used",
                                number_text(value)));
          return;
        }
        out_.options[option] = number_text(value);
        break;
      case Form::kBedShape: {
        auto t = bed_shape_text(value);
        if (!t) return cannot();
        out_.options[option] = *t;
        break;
      }
      case Form::kGcode:
        if (!value.is_string()) return cannot();
        out_.options[option] = one_line(placeholders(key, value.get<std::string>()));
        break;
      case Form::kGcodeList:
        if (!value.is_string()) return cannot();
        out_.options[option] = quoted(placeholders(key, value.get<std::string>()));
        break;
      case Form::kTextList:
        if (!value.is_string()) return cannot();
        out_.options[option] = quoted(value.get<std::string>());
        break;
      case Form::kEnum: enum_setting(key, *row, value, as_default); break;
      case Form::kNone:
      case Form::kImplied:
      case Form::kUnused:
      case Form::kNoOverride: break;
    }
  }

  void enum_setting(const std::string& key, const OptionRow& row, const json& value,
                    bool as_default) {
    std::string given;
    if (value.is_string())
      given = value.get<std::string>();
    else if (value.is_boolean())
      given = value.get<bool>() ? "true" : "false";
    else
      return warn(key, "value cannot be given to the slicing engine");
    std::string option(row.option);
    if (key == "gcode_flavor") klipper_ = given == "klipper";
    // Whether to iron is an option of its own in the engine.
    if (key == "ironing_type") {
      out_.options["ironing"] = given == "none" ? "0" : "1";
      if (given == "none") return;
    }
    auto mapped = enum_value(row, given);
    if (!mapped) {
      return warn(key, fmt::format("\"{}\" is not supported by the slicing engine", given));
    }
    if (!mapped->exact && !as_default) {
      warn(key, fmt::format("\"{}\" is not supported by the slicing engine, \"{}\" used", given,
                            mapped->value));
    }
    out_.options[option] = std::string(mapped->value);
  }

  // A placeholder name in the engine's vocabulary: the engine's own, or a catalog key or engine
  // name of the catalog whose row maps it. None when nothing knows it.
  std::optional<std::string> engine_name(const std::string& name) const {
    if (has(name) || engine_variable(name)) return name;
    std::string key = name;
    if (auto e = catalog_.by_engine_name.find(name); e != catalog_.by_engine_name.end()) {
      key = e->second;
    }
    if (const OptionRow* row = find_option_row(key); row && !row->option.empty()) {
      if (has(std::string(row->option))) return std::string(row->option);
    }
    return std::nullopt;
  }

  // Renames the placeholders of a G-code text: "[name]" and "[name_N]" (the engine's legacy
  // form) and names inside "{...}" (its macro form). Unknown legacy names are noted; unknown
  // names in macros are left to the engine, whose macros also hold functions and keywords.
  std::string placeholders(const std::string& key, const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '{') ++depth;
      if (c == '}' && depth > 0) --depth;
      if (c == '[' && depth == 0) {
        std::size_t end = i + 1;
        while (end < text.size() && is_name_char(text[end])) ++end;
        if (end < text.size() && text[end] == ']' && end > i + 1) {
          std::string name = text.substr(i + 1, end - i - 1);
          std::string index;
          auto known = engine_name(name);
          if (!known) {
            auto us = name.rfind('_');
            if (us != std::string::npos && us + 1 < name.size() &&
                name.find_first_not_of("0123456789", us + 1) == std::string::npos) {
              index = name.substr(us);
              known = engine_name(name.substr(0, us));
            }
          }
          if (known) {
            out += '[' + *known + index + ']';
          } else {
            out += text.substr(i, end - i + 1);
            std::string note =
                fmt::format("{}: placeholder [{}] is not known to the slicing engine", key, name);
            if (std::find(out_.placeholder_notes.begin(), out_.placeholder_notes.end(), note) ==
                out_.placeholder_notes.end()) {
              out_.placeholder_notes.push_back(std::move(note));
            }
          }
          i = end + 1;
          continue;
        }
      }
      if (depth > 0 && is_name_char(c) && !(c >= '0' && c <= '9') &&
          (out.empty() || !is_name_char(out.back()))) {
        std::size_t end = i;
        while (end < text.size() && is_name_char(text[end])) ++end;
        std::string name = text.substr(i, end - i);
        auto known = engine_name(name);
        out += known ? *known : name;
        i = end;
        continue;
      }
      out += c;
      ++i;
    }
    return out;
  }

  // Klipper runs the legacy Marlin flavour's output but for two things the flavour writes: the
  // units line (G21 is not among Klipper's commands) and the machine limits (M201, M203, M205),
  // which Klipper takes from its own configuration.
  void adapt_for_klipper() {
    if (has("gcode_substitutions")) {
      out_.options["gcode_substitutions"] =
          "\"^G21\\\\b[^\\\\n]*\\\\n\";\"\";\"r\";\"Klipper works in millimetres\"";
    }
    if (auto it = out_.options.find("machine_limits_usage");
        it != out_.options.end() && it->second == "emit_to_gcode") {
      it->second = "time_estimate_only";
      warn("emit_machine_limits_to_gcode",
           "Klipper takes its limits from its own configuration, none written");
    }
  }

  Catalog catalog_;
  const std::set<std::string>* engine_;
  std::size_t spool_;
  EngineConfig out_;
  std::set<std::string> warned_;
  bool klipper_ = false;
};

EngineConfig translate(const json& document, const json& catalog,
                       const std::set<std::string>* engine_keys) {
  const std::size_t spool = printing_spool(document).value_or(0);
  Translator t(catalog, engine_keys, spool);
  if (!document.is_object()) return std::move(t).finish();
  auto section = [&](const char* name) -> const json& {
    static const json kNull;
    auto it = document.find(name);
    return it == document.end() ? kNull : *it;
  };
  t.section(section("machine"), "Machine");
  if (const auto& ex = section("extruders"); ex.is_array() && spool < ex.size()) {
    t.section(ex[spool], "Extruder");
  }
  if (const auto& fl = section("filaments"); fl.is_array() && spool < fl.size()) {
    t.section(fl[spool], "Filament");
  }
  t.section(section("process"), "Process");
  // The printing head's calibrated values, which the document keeps apart from its block.
  t.section(section("calibration"), "Extruder");
  return std::move(t).finish();
}

}  // namespace

std::optional<std::size_t> printing_spool(const json& document) {
  if (!document.is_object()) return 0;
  auto it = document.find("print_head_spool");
  if (it == document.end()) return 0;
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
  const auto spool = it->get<std::uint64_t>();
  auto size = [&](const char* name) -> std::size_t {
    auto list = document.find(name);
    return list != document.end() && list->is_array() ? list->size() : 0;
  };
  if (spool >= size("extruders") || spool >= size("filaments")) return std::nullopt;
  return static_cast<std::size_t>(spool);
}

EngineConfig translate_config(const json& document, const json& catalog,
                              const std::set<std::string>& engine_keys) {
  return translate(document, catalog, &engine_keys);
}

std::vector<LeftOut> left_out_settings(const json& document, const json& catalog) {
  return translate(document, catalog, nullptr).left_out;
}

std::string to_ini(const std::map<std::string, std::string>& options) {
  std::string out;
  for (const auto& [k, v] : options) out += k + " = " + v + "\n";
  return out;
}

}  // namespace slicer_daemon
