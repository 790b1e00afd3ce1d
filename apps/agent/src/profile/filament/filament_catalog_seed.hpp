#pragma once
// The records of the built-in filament catalog document and its reader. The document is
// filament_catalog_seed.json, compiled in as profile::embedded::filament_catalog_seed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"

namespace profile::filament {

struct SeedRow {
  std::string key;
  std::string vendor;
  std::string name;
  std::string material;
  std::optional<std::string> color;
  std::optional<std::string> color_hex;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
  record::Value extra = record::Value::object();  // absent gives {}, null stays null

  static const record::Shape& record_shape();
};

struct SeedFile {
  std::vector<SeedRow> filaments;

  static const record::Shape& record_shape();
};

// Reads a seed document; the error is the reading failure's text (with line and column).
std::expected<SeedFile, std::string> read_seed_file(std::string_view text);

}  // namespace profile::filament
