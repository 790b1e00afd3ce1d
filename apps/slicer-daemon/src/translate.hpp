#pragma once
// The slice document (the agent's resolved configuration) in the engine's options, through the
// option table. Pure: the engine's option list is passed in.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace slicer_daemon {

struct EngineConfig {
  std::map<std::string, std::string> options;  // engine key -> engine text
  std::vector<std::string> warnings;            // what the slice could not take as it was
  // Placeholders in G-code texts that neither the engine nor the table knows; the engine fails
  // on them unless they are its own variables, so they explain such a failure.
  std::vector<std::string> placeholder_notes;
};

// Maps the document's machine, first extruder block, first filament and process through the
// catalog and the option table. A section takes only the catalog settings of its own scope, so
// engine-named copies in the document are not read twice. Settings without an engine name are
// the agent's own and are skipped; a setting the engine lacks is reported when its value is not
// the catalog default. The bed outline comes from "printable_area".
EngineConfig translate_config(const nlohmann::json& document, const nlohmann::json& catalog,
                              const std::set<std::string>& engine_keys);

// The ini text of the options.
std::string to_ini(const std::map<std::string, std::string>& options);

}  // namespace slicer_daemon
