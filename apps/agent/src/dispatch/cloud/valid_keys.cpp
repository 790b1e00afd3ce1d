/*
 * Writes the catalog's setting keys into an AI context under `__valid_keys`, replacing an earlier
 * list.
 */
#include "dispatch/cloud/ai_cloud.hpp"
#include "profile/settings/settings_schema.hpp"

namespace dispatch::cloud::ai_cloud {

void add_valid_keys(nlohmann::json& context, const profile::settings::SettingsSchema& catalog) {
  // Indexing by name throws on an array or string.
  if (!context.is_object()) return;
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& def : catalog.defs) keys.push_back(def.key);
  context["__valid_keys"] = std::move(keys);
}

}  // namespace dispatch::cloud::ai_cloud
