/*
 * Reads an exported profile into a map from key to text, one function for each form. The JSON
 * reader can refuse its input; the INI reader skips lines it can't use and returns what is left,
 * perhaps nothing.
 */
#include "dispatch/profiles/profile_file.hpp"

#include "base/utf8.hpp"
#include "dispatch/profiles/foreign_filament.hpp"
#include "record/json.hpp"

namespace dispatch::profiles::foreign {

std::expected<std::map<std::string, std::string>, server::RpcError> read_json_profile(
    const std::string& text) {
  auto parsed = record::parse(text);
  if (!parsed)
    return std::unexpected(
        server::RpcError::invalid_params("profile is not JSON: " + parsed.error().text()));
  if (!parsed->is_object())
    return std::unexpected(server::RpcError::invalid_params("profile is not a JSON object"));
  // A missing or non-text `type` passes; only a text other than "filament" is refused.
  if (auto type = parsed->find("type");
      type != parsed->end() && type->is_string() && type->get<std::string>() != "filament") {
    return std::unexpected(server::RpcError::invalid_params(
        "not a filament profile: type " + base::excerpt(type->get<std::string>())));
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : parsed->items()) {
    // Values without a text form are left out without a report.
    if (auto t = foreign::foreign_value_text(value)) out.emplace(key, std::move(*t));
  }
  return out;
}

std::map<std::string, std::string> read_ini_profile(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // At the last line `end` becomes the size and `pos` one more, which ends the loop even without a
  // final newline.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    line = base::trim_white_space(line);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    // Splits at the first "=", so "a = b=c" gives key "a" and value "b=c".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = base::trim_white_space(line.substr(0, eq));
    if (key.empty()) continue;
    out.insert_or_assign(std::string(key),
                         std::string(base::trim_white_space(line.substr(eq + 1))));
  }
  return out;
}

}  // namespace dispatch::profiles::foreign
