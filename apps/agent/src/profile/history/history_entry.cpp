/*
 * Builds the JSON object for one history event by joining the stored row with the presets as they
 * are now. The row's columns are copied first, then the reason is shown either as a structured
 * origin or as a plain note, and classify_revert supplies the verdict. The preset lookup comes
 * last because the current value depends on it. A missing piece is written as null, so the keys
 * are the same for each event.
 */
#include "profile/history/history_entry.hpp"

#include "profile/history/revert_class.hpp"
#include "profile/presets/event_log.hpp"
#include "profile/presets/store_write.hpp"

namespace profile::history {
namespace {

using record::Value;

Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
Value opt(const std::optional<nlohmann::json>& v) { return v ? *v : Value(nullptr); }

}  // namespace

Value history_entry(const ::profile::history::journal::JournalEntry& row,
                    const presets::PresetMap& presets, const settings::SettingsSchema& catalog,
                    const std::map<std::string, std::string>& ref_times) {
  Value e = Value::object();
  e["id"] = row.id;
  e["ts"] = row.ts;
  e["actor"] = row.actor;
  e["client"] = opt(row.client);
  e["op"] = row.op;
  e["preset_id"] = opt(row.preset_id);
  e["key"] = opt(row.key);
  e["prev"] = opt(row.prev_value);
  e["new"] = opt(row.new_value);

  // At most one of origin and note is non-null: a reason that parses as an origin moves there
  // whole, and any other reason stays readable as the note.
  auto origin = value_change_origin(row);
  if (origin) {
    Value o = Value::object();
    o["kind"] = std::string(origin_name(origin->kind));
    o["ref"] = origin->ref;
    o["ref_ts"] = nullptr;
    if (origin->kind == OriginKind::Revert) {
      // Only revert refs are looked up as event ids; one that is not in the map keeps the null set
      // above.
      if (auto t = ref_times.find(origin->ref); t != ref_times.end()) o["ref_ts"] = t->second;
    }
    e["origin"] = std::move(o);
    e["note"] = nullptr;
  } else {
    e["origin"] = nullptr;
    e["note"] = opt(row.reason);
  }

  auto verdict = classify_revert(row, presets, catalog);
  e["revertible"] = !verdict.has_value();
  e["not_revertible_reason"] = verdict ? Value(std::string(reason_name(*verdict))) : Value(nullptr);

  const requests::Preset* preset = nullptr;
  if (row.preset_id) {
    if (auto id = record::Uuid::parse(*row.preset_id)) {
      if (auto it = presets.find(*id); it != presets.end()) preset = &it->second;
    }
  }
  if (preset) {
    Value p = Value::object();
    p["name"] = preset->display_name;
    p["kind"] = std::string(presets::kind_name(preset->kind));
    p["source"] = preset->source == record::PresetSource::System ? "system" : "user";
    p["deleted"] = preset->deleted_at.has_value();
    e["preset"] = std::move(p);
  } else {
    e["preset"] = nullptr;
  }
  e["current"] = nullptr;
  // Only the preset's own values are searched, so a key it merely inherits gives null.
  if (preset && row.key && presets::event_log::is_value_change(row.op, row.key)) {
    if (auto it = preset->values.find(*row.key); it != preset->values.end()) {
      e["current"] = it->second.to_value();
    }
  }
  return e;
}

}  // namespace profile::history
