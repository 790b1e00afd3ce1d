/*
 * Declares the body builders, the modifiers that extend a finished body, and the source header
 * that the cloud client puts on its requests. A builder's result can pass through the modifiers
 * before it is written out as text.
 */
#pragma once
// The JSON request objects of the AI calls (keys in ascending byte order), their modifiers, and
// the default header set of the agent's cloud requests.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"

namespace nimbusway {

// Given to endpoint::user_agent when the client is constructed, so a change here alters the
// User-Agent of its requests.
inline constexpr const char* kProductName = "VantrelRevaziAgent";

nlohmann::json verify_part_body(const std::vector<std::string>& requirements,
                                const std::vector<nlohmann::json>& geometry_mismatches,
                                const nlohmann::json& screenshot,
                                const std::optional<std::string>& locale);
nlohmann::json geometry_chat_body(const std::vector<nlohmann::json>& messages,
                                  const std::optional<std::string>& locale,
                                  const std::optional<nlohmann::json>& printer,
                                  const std::optional<std::string>& model);
// Only "prompt" is in the body every time; an empty image list counts as absent, like an unset
// optional.
nlohmann::json geometry_suggest_body(const std::string& prompt,
                                     const std::optional<std::string>& model,
                                     const std::optional<nlohmann::json>& printer,
                                     const std::vector<nlohmann::json>& images,
                                     const std::optional<std::string>& format);
// Overwrites a "stream" member that is already there, even one set to false.
nlohmann::json set_stream_flag(nlohmann::json value);
nlohmann::json add_program_snapshot(nlohmann::json object, bool yes);
nlohmann::json add_capabilities(nlohmann::json object, const std::vector<std::string>& caps);

// X-App-Source: VantrelRevazi.
std::vector<http::Header> app_source_headers();

}  // namespace nimbusway
