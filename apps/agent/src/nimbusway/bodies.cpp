/*
 * Builds the JSON request objects of the AI calls and the fixed source header. Three builders each
 * start from an empty object and add an optional key only when its value is present, so an absent
 * option leaves no null behind. Three modifiers take a finished body by value, set one more member
 * and hand it back, which lets calls be chained in whatever order suits.
 */
#include "nimbusway/bodies.hpp"

namespace nimbusway {

nlohmann::json verify_part_body(const std::vector<std::string>& requirements,
                                const std::vector<nlohmann::json>& geometry_mismatches,
                                const nlohmann::json& screenshot,
                                const std::optional<std::string>& locale) {
  // Starting from an explicit object matters: a default json value is null until the first key is
  // set. The object keeps its keys sorted, so the order of these assignments does not shape the
  // text.
  nlohmann::json out = nlohmann::json::object();
  if (!geometry_mismatches.empty()) out["geometry_mismatches"] = geometry_mismatches;
  if (locale) out["locale"] = *locale;
  out["requirements"] = requirements;
  out["screenshot"] = screenshot;
  return out;
}

nlohmann::json geometry_chat_body(const std::vector<nlohmann::json>& messages,
                                  const std::optional<std::string>& locale,
                                  const std::optional<nlohmann::json>& printer,
                                  const std::optional<std::string>& model) {
  nlohmann::json out = nlohmann::json::object();
  if (locale) out["locale"] = *locale;
  out["messages"] = messages;
  if (model) out["model"] = *model;
  if (printer) out["printer"] = *printer;
  return out;
}

nlohmann::json geometry_suggest_body(const std::string& prompt,
                                     const std::optional<std::string>& model,
                                     const std::optional<nlohmann::json>& printer,
                                     const std::vector<nlohmann::json>& images,
                                     const std::optional<std::string>& format) {
  nlohmann::json out = nlohmann::json::object();
  if (format) out["format"] = *format;
  if (!images.empty()) out["images"] = images;
  if (model) out["model"] = *model;
  if (printer) out["printer"] = *printer;
  out["prompt"] = prompt;
  return out;
}

nlohmann::json set_stream_flag(nlohmann::json value) {
  // The guard keeps other kinds as they are: indexing a null by key would turn it into an object,
  // and an array or string would throw.
  if (value.is_object()) value["stream"] = true;
  return value;
}

nlohmann::json add_program_snapshot(nlohmann::json object, bool yes) {
  // With `yes` false the member is left alone, not written as false.
  if (yes && object.is_object()) object["program_snapshot"] = true;
  return object;
}

nlohmann::json add_capabilities(nlohmann::json object, const std::vector<std::string>& caps) {
  // An empty list adds nothing; an existing "capabilities" member is replaced, not merged.
  if (!caps.empty() && object.is_object()) object["capabilities"] = caps;
  return object;
}

std::vector<http::Header> app_source_headers() { return {{"X-App-Source", "VantrelRevazi"}}; }

}  // namespace nimbusway
