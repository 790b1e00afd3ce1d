#pragma once
// The two forms of a profile file another slicer exports, read into its settings as texts: a
// JSON object (Orca) and "key = value" lines (Prusa's INI). What the texts become is
// foreign_filament.hpp's.
#include <expected>
#include <map>
#include <string>

#include "server/rpc_error.hpp"

namespace dispatch::profiles::foreign {

// The settings of a JSON profile, each value as foreign_value_text gives it; its `name` and
// `type` stay among them. Invalid params when the text is not a JSON object or the profile is
// not a filament's.
std::expected<std::map<std::string, std::string>, server::RpcError> read_json_profile(
    const std::string& text);

// "key = value" lines; comments (# ;) and section headers are skipped, a repeated key keeps
// its last value.
std::map<std::string, std::string> read_ini_profile(const std::string& text);

}  // namespace dispatch::profiles::foreign
