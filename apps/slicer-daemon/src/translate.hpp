#pragma once
// The slice document (the agent's resolved configuration) in the engine's options, through the
// option table. Pure: the engine's option list is passed in.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace slicer_daemon {

// A catalog setting the engine was not handed as the document gave it, and why.
struct LeftOut {
  std::string key;
  std::string reason;
  bool operator==(const LeftOut&) const = default;
};

struct EngineConfig {
  std::map<std::string, std::string> options;  // engine key -> engine text
  std::vector<LeftOut> left_out;               // in the order met, each setting once per reason
  std::vector<std::string> warnings;           // what the slice could not take as it was
  // Placeholders in G-code texts that neither the engine nor the table knows; the engine fails
  // on them unless they are its own variables, so they explain such a failure.
  std::vector<std::string> placeholder_notes;
};

// The position, in the document's extruder blocks and filaments, of the spool the slice prints
// with: "print_head_spool" when the document names one (a single head of several prints), else
// the first. None when "print_head_spool" is given but names no spool of both lists.
std::optional<std::size_t> printing_spool(const nlohmann::json& document);

// Maps the document's machine, printing extruder block and filament (printing_spool; the first
// when it names none), process and calibration block through the catalog and the option table.
// A section takes only the catalog settings of its own scope, so engine-named copies in the
// document are not read twice. The catalog's agent-only settings that name no engine setting
// are the agent's own and are skipped; every other setting the engine cannot take as given is
// reported when its value is not the catalog default. The bed outline comes from
// "printable_area".
EngineConfig translate_config(const nlohmann::json& document, const nlohmann::json& catalog,
                              const std::set<std::string>& engine_keys);

// What translate_config leaves out of `document` before any engine is asked: every option the
// table names is taken as the engine's (the tests hold the installed engine to the table). The
// agent tells the user with it what a slice will not honour.
std::vector<LeftOut> left_out_settings(const nlohmann::json& document,
                                       const nlohmann::json& catalog);

// The ini text of the options.
std::string to_ini(const std::map<std::string, std::string>& options);

}  // namespace slicer_daemon
