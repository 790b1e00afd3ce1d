// The manifest's JSON form, declared once and read and written by the record codec: compact
// text in declaration order, the system's number layout, and its reading rules (repeated and
// missing keys, the array form, u32 ranges).
#include "model_intake/manifest.hpp"

#include "record/record.hpp"

namespace model_intake {

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& Extracted3mfObject::record_shape() {
  using R = Extracted3mfObject;
  static const auto shape = record::Shape::record<R>(
      "Extracted3mfObject",
      {
          record::field("name", &R::name),
          record::field("authorName", &R::author_name, record::optional_pos, record::omit_none),
          record::field("stlPath", &R::stl_path),
          record::field("triangleCount", &R::triangle_count),
          record::field("min", &R::min),
          record::field("max", &R::max),
      });
  return shape;
}

const record::Shape& AuthorPlate::record_shape() {
  using R = AuthorPlate;
  static const auto shape = record::Shape::record<R>(
      "AuthorPlate", {
                         record::field("index", &R::index),
                         record::field("objectNames", &R::object_names),
                     });
  return shape;
}

const record::Shape& AuthorSettings::record_shape() {
  using R = AuthorSettings;
  static const auto shape = record::Shape::record<R>(
      "AuthorSettings", {
                            record::field("process", &R::process),
                            record::field("perObject", &R::per_object),
                            record::field("plates", &R::plates),
                        });
  return shape;
}

const record::Shape& Manifest::record_shape() {
  using R = Manifest;
  static const auto shape = record::Shape::record<R>(
      "Manifest", {
                      record::field("format", &R::format),
                      record::field("objects", &R::objects),
                      record::field("dropped_negative_volumes", &R::dropped_negative_volumes),
                      record::field("author", &R::author, record::optional, record::omit_none),
                  });
  return shape;
}
// clang-format on

std::expected<std::string, std::string> manifest_to_json(const Manifest& manifest) {
  auto text = record::write_text(manifest);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

std::string author_settings_json(const std::optional<AuthorSettings>& author) {
  if (!author) return "null";
  auto text = record::write_text(*author);
  return text ? std::move(*text) : std::string("null");
}

std::expected<Manifest, std::string> manifest_from_json(std::string_view text) {
  auto m = record::from_text<Manifest>(text);
  if (!m) return std::unexpected(m.error().text());
  return std::move(*m);
}

}  // namespace model_intake
