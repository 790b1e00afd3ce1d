#include "dispatch/profiles/preset.hpp"

namespace dispatch::profiles {

void add_valid_keys(nlohmann::json& context, const profile::SettingsSchema& catalog) {
  if (!context.is_object()) return;
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& def : catalog.defs) keys.push_back(def.key);
  context["__valid_keys"] = std::move(keys);
}

}  // namespace dispatch::profiles
