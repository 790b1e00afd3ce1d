/*
 * Decides which of the requested setting changes may go to the window, and builds the JSON for the
 * window call and for the tool's result. Texts are first turned into numbers in place, then each
 * change is either accepted in the window's form or rejected with a reason. That order matters,
 * because screening validates the value as it finds it. Both steps look up a key in the same way,
 * so they agree on which setting is meant. Nothing is kept between calls.
 */
#include "assistant/turn/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "assistant/author_settings.hpp"
#include "base/utf8.hpp"
#include "profile/settings/values.hpp"

namespace assistant::turn::settings {
namespace {

// By catalog key first, then by the engine's name of the setting.
const profile::settings::SettingDef* find_edited_def(
    std::span<const profile::settings::SettingDef> defs, std::string_view key) {
  // Two full passes, so a catalog key anywhere in the list wins over an engine name that stands
  // earlier. The returned pointer points into `defs` and is valid only as long as that storage.
  for (const auto& def : defs) {
    if (def.key == key) return &def;
  }
  for (const auto& def : defs) {
    if (def.libslic3r_key && *def.libslic3r_key == key) return &def;
  }
  return nullptr;
}

}  // namespace

void coerce_numeric_texts(std::vector<requests::ProposedChange>& changes,
                          std::span<const profile::settings::SettingDef> defs) {
  for (auto& change : changes) {
    if (!change.value.is_text()) continue;
    const auto* def = find_edited_def(defs, change.key);
    // An unknown key is passed over silently here; screening reports it later.
    if (def == nullptr) continue;
    if (def->type != record::SettingType::Int && def->type != record::SettingType::Float) continue;
    // "4" for an int setting becomes the number 4. A text that cannot be converted stays a text,
    // and the validation in screening then judges it.
    if (auto number = author_settings::coerce_setting_text(std::get<std::string>(change.value.v),
                                                           def->type)) {
      change.value = std::move(*number);
    }
  }
}

Screened screen_changes(const std::vector<requests::ProposedChange>& changes,
                        std::span<const profile::settings::SettingDef> defs, bool targets_object) {
  Screened out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& change = changes[i];
    // A change leaves at the first check it fails, so it gets one reason. The key is reported as
    // it was written, not as the catalog spells it.
    auto reject = [&](std::string why) {
      out.rejected.push_back(records::WindowRejected{change.key, std::move(why)});
    };
    // The limit goes by position in the input, not by how many were accepted: indexes 0 to 39 are
    // examined and the 41st change is refused even if all before it were rejected.
    if (i >= kMaxChangesPerCall) {
      reject(fmt::format("at most {} changes per call; send the rest in a new call",
                         kMaxChangesPerCall));
      continue;
    }
    const auto* def = find_edited_def(defs, change.key);
    if (def == nullptr) {
      reject("unknown setting");
      continue;
    }
    if (def->scope == record::SettingScope::Machine) {
      reject("machine settings are not changed by the assistant");
      continue;
    }
    // Start and end G-code and other macros run on the printer as written; the model reads
    // outside text (3MF names, author settings), so it never gets to rewrite them.
    if (def->group == "macros") {
      reject("G-code templates and macros are not changed by the assistant");
      continue;
    }
    if (targets_object && def->scope != record::SettingScope::Process) {
      reject("object settings accept only process-scope settings");
      continue;
    }
    if (def->physical_only) {
      reject("physical-only setting: it is measured by calibration, not changed by the assistant");
      continue;
    }
    // A reason made of white space alone counts as missing. The view points into the change, so
    // the accepted record takes its own copy below.
    const std::string_view reason = base::trim_white_space(change.reason);
    if (reason.empty()) {
      reject("reason required");
      continue;
    }
    if (auto checked = profile::settings::validate_setting_value(*def, change.value); !checked) {
      reject(checked.error().text());
      continue;
    }
    records::SettingChange accepted;
    accepted.scope = def->scope;
    // The catalog's key is sent, so a change that named the setting by its engine name reaches the
    // window under the catalog name.
    accepted.key = def->key;
    // Only filament and extruder settings belong to a slot; without a given head they go to slot
    // 0. For the other scopes the slot stays empty and is written as null.
    if (def->scope == record::SettingScope::Filament ||
        def->scope == record::SettingScope::Extruder) {
      accepted.slot_idx = change.head.value_or(0);
    }
    accepted.value = change.value;
    accepted.reason = std::string(reason);
    accepted.source = change.source;
    out.accepted.push_back(std::move(accepted));
  }
  return out;
}

EditResult edit_result(const std::vector<std::string>& applied,
                       const std::vector<records::WindowRejected>& rejected) {
  EditResult out;
  out.value = record::Value::object();
  out.value["applied"] = applied;
  out.value["rejected"] = records::to_value(rejected);
  // Refusals do not make the edit fail: one applied key is enough for ok, and with none applied it
  // is false even when nothing was rejected.
  out.ok = !applied.empty();
  return out;
}

record::Value edit_params(const std::vector<records::SettingChange>& accepted,
                          const std::string* object_id) {
  record::Value params = record::Value::object();
  params["changes"] = records::to_value(accepted);
  // For a project edit the key is left out altogether, not written as null.
  if (object_id != nullptr) params["object_id"] = *object_id;
  return params;
}

}  // namespace assistant::turn::settings
