/*
 * Ties the preset and parameter structs to their JSON forms, and reads and writes preset
 * documents. Each record_shape() supplies a field table that the record library uses for reading
 * and for writing alike. Every preset reader takes the same path: the library builds the Preset,
 * then normalize_preset rewrites two settings in place, so callers see one form of them whichever
 * reader they used. A failed read skips that step and hands back the library's error as it came.
 * The writers do not normalise; they put out the values as the struct holds them.
 */
#include "requests/preset_params.hpp"

#include "base/utf8.hpp"

namespace requests {

using record::defaulted;
using record::field;
using record::optional_pos;

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& SourcePackageRef::record_shape() {
  using R = SourcePackageRef;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the language makes this first initialisation safe across threads.
  static const auto shape = record::Shape::record<R>("SourcePackageRef", {
      field("uuid", &R::uuid),
      field("name", &R::name),
  });
  return shape;
}

const record::Shape& Preset::record_shape() {
  using R = Preset;
  using record::omit_empty;
  using record::omit_none;
  // The order of the rows matters: it is the order of elements in a preset given by position and
  // of members in the written file. bundle_version needs both of its flags, since a file written
  // without it when empty must still read back.
  static const auto shape = record::Shape::record<R>("Preset", {
      field("schema_version", &R::schema_version),
      field("id", &R::id),
      field("kind", &R::kind),
      field("source", &R::source),
      field("vendor_id", &R::vendor_id),
      field("display_name", &R::display_name),
      field("version", &R::version),
      field("bundle_version", &R::bundle_version, defaulted, omit_empty),
      field("filament_catalog_key", &R::filament_catalog_key, omit_none),
      field("inherits_id", &R::inherits_id, optional_pos),
      field("derived_from", &R::derived_from, optional_pos),
      field("values", &R::values),
      field("locks", &R::locks, defaulted),
      field("archived_resolved", &R::archived_resolved, omit_none),
      field("printer_model", &R::printer_model, omit_none),
      field("compatible_printer_models", &R::compatible_printer_models, omit_none),
      field("source_package", &R::source_package, omit_none),
      field("icon_svg", &R::icon_svg, omit_none),
      field("deleted_at", &R::deleted_at, omit_none),
      field("created_at", &R::created_at),
      field("updated_at", &R::updated_at),
  });
  return shape;
}

record::SettingValue normalize_preset_value(std::string_view key, record::SettingValue value) {
  if (key == "infill_combination") {
    // Zero and negatives give false, so 2 becomes true and -1 false. A boolean falls through
    // unchanged, which makes normalising twice harmless.
    if (value.is_int()) return record::SettingValue(std::get<std::int64_t>(value.v) > 0);
    return value;
  }
  if (key == "small_area_infill_flow_compensation_model" && value.is_text()) {
    const std::string& text = std::get<std::string>(value.v);
    record::SettingValue::List lines;
    std::size_t start = 0;
    // Traced on "a\r\n\n b" (size 6): start 0 gives "a", start 3 an empty line that is dropped,
    // start 4 gives "b", then start is 7 and the loop ends. Empty text runs one pass and yields an
    // empty list.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = base::trim_white_space(line);
      if (!line.empty()) lines.emplace_back(std::string(line));
      start = end + 1;
    }
    return record::SettingValue(std::move(lines));
  }
  return value;
}

void normalize_preset(Preset& preset) {
  for (auto& [key, value] : preset.values) {
    // The key test spares other values a needless move out and back. It repeats the keys of
    // normalize_preset_value, so a key added there has to be added here too.
    if (key == "infill_combination" || key == "small_area_infill_flow_compensation_model") {
      value = normalize_preset_value(key, std::move(value));
    }
  }
}

std::expected<Preset, record::Error> read_preset_text(std::string_view text) {
  auto read = record::from_text<Preset>(text);
  if (read) normalize_preset(*read);
  return read;
}

std::expected<Preset, record::Error> read_preset_bytes(std::span<const std::uint8_t> bytes) {
  // The bytes are viewed in place, not copied, so they must stay alive until the call returns.
  return read_preset_text(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<Preset, record::Error> read_preset_value(record::Value value) {
  auto read = record::from_value<Preset>(std::move(value));
  if (read) normalize_preset(*read);
  return read;
}

std::expected<std::vector<Preset>, record::Error> read_preset_list_text(std::string_view text) {
  auto read = record::from_text<std::vector<Preset>>(text);
  // The result is either the whole list or an error; no partial list comes back.
  if (read) {
    for (auto& p : *read) normalize_preset(p);
  }
  return read;
}

std::string write_preset_file(const Preset& preset) { return record::to_text(preset, true); }

record::Value preset_to_value(const Preset& preset) { return record::to_value(preset); }

const record::Shape& Write::record_shape() {
  using R = Write;
  static const auto shape = record::Shape::record<R>("Write", {
      field("scope", &R::scope),
      field("key", &R::key),
      field("slot_idx", &R::slot_idx, optional_pos),
      field("value", &R::value),
  });
  return shape;
}

const record::Shape& BatchWrite::record_shape() {
  using R = BatchWrite;
  static const auto shape = record::Shape::record<R>("BatchWrite", {
      field("scope", &R::scope),
      field("key", &R::key),
      field("slot_idx", &R::slot_idx, optional_pos),
      field("value", &R::value),
  });
  return shape;
}

const record::Shape& EventsParams::record_shape() {
  using R = EventsParams;
  // include_activations is a plain bool, so it needs defaulted to be left out, and then stays
  // false; the other fields are optionals and hold their own absence.
  static const auto shape = record::Shape::record<R>("EventsParams", {
      field("cursor", &R::cursor),
      field("limit", &R::limit),
      field("preset_ids", &R::preset_ids),
      field("keys", &R::keys),
      field("ops", &R::ops),
      field("since", &R::since),
      field("until", &R::until),
      field("include_activations", &R::include_activations, defaulted),
  });
  return shape;
}

const record::Shape& TimelineParams::record_shape() {
  using R = TimelineParams;
  static const auto shape = record::Shape::record<R>("TimelineParams", {
      field("scope", &R::scope),
      field("slot_idx", &R::slot_idx),
      field("key", &R::key),
  });
  return shape;
}
// clang-format on

}  // namespace requests
