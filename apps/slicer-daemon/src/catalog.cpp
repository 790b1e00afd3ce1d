/*
 * Parses the embedded settings schema on first use and hands out that same JSON object on later
 * calls.
 */
#include <string_view>

#include "engine.hpp"

namespace profile::embedded {
extern const std::string_view settings_schema;
}

namespace slicer_daemon {

const nlohmann::json& shipped_catalog() {
  static const nlohmann::json catalog = nlohmann::json::parse(profile::embedded::settings_schema);
  return catalog;
}

}  // namespace slicer_daemon
