#pragma once
// One-line texts of failed cloud replies, and the readers of the enumerated arguments of the
// preset methods, whose failures each method answers with its own fixed text ("invalid kind").
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "record/enums.hpp"

namespace dispatch {

// http::json_error_field of the body, else its first 200 characters (never cut inside a character).
std::string error_text_from_body(std::string_view body);

// params[name] read by the variant's exact name; none when absent, null or no such variant.
std::optional<record::SettingScope> scope_param(const nlohmann::json& params,
                                                std::string_view name);
std::optional<record::PresetKind> kind_param(const nlohmann::json& params, std::string_view name);
std::optional<record::ExternalFormat> external_format_param(const nlohmann::json& params,
                                                            std::string_view name);
std::optional<record::PresetAssetKind> asset_kind_param(const nlohmann::json& params,
                                                        std::string_view name);

// params[name] when it is a JSON integer from 0 to 2^32 - 1; none for anything else.
std::optional<std::uint32_t> u32_param(const nlohmann::json& params, std::string_view name);

}  // namespace dispatch
