#pragma once
// manifest.json, the record of one 3MF extraction: the written objects with their STL files and
// boxes, the negative volumes left out and the settings the package's author saved.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace record {
class Shape;
}

namespace model_intake {

struct Extracted3mfObject {
  std::string name;
  std::optional<std::string> author_name;  // "authorName"
  std::string stl_path;                    // "stlPath"
  uint32_t triangle_count = 0;             // "triangleCount"
  std::array<double, 3> min{};
  std::array<double, 3> max{};
  bool operator==(const Extracted3mfObject&) const = default;
  static const record::Shape& record_shape();
};

struct AuthorPlate {
  uint32_t index = 0;
  std::vector<std::string> object_names;  // "objectNames"
  bool operator==(const AuthorPlate&) const = default;
  static const record::Shape& record_shape();
};

struct AuthorSettings {
  std::map<std::string, std::string> process;
  std::map<std::string, std::map<std::string, std::string>> per_object;  // "perObject"
  std::vector<AuthorPlate> plates;
  bool operator==(const AuthorSettings&) const = default;
  static const record::Shape& record_shape();
};

struct Manifest {
  uint32_t format = 4;
  std::vector<Extracted3mfObject> objects;
  uint32_t dropped_negative_volumes = 0;
  std::optional<AuthorSettings> author;
  bool operator==(const Manifest&) const = default;
  static const record::Shape& record_shape();
};

// Compact JSON, keys in the order above, absent optionals left out. Fails only on text that is
// not UTF-8.
std::expected<std::string, std::string> manifest_to_json(const Manifest& manifest);
// The compact JSON of the author settings, or "null".
std::string author_settings_json(const std::optional<AuthorSettings>& author);
// Reads a whole manifest file; unknown keys are skipped, a missing or repeated key fails.
std::expected<Manifest, std::string> manifest_from_json(std::string_view text);

}  // namespace model_intake
