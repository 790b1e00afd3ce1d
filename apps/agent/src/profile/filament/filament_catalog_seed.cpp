/*
 * Describes the bundled catalog document to the record reader and turns its text into a SeedFile.
 * read_seed_file hands back a reading failure as text, leaving the caller to decide whether to
 * throw.
 */
#include "profile/filament/filament_catalog_seed.hpp"

namespace profile::filament {

const record::Shape& SeedRow::record_shape() {
  using R = SeedRow;
  // The order of the fields matters: a row may also be written as an array, filled by position, so
  // ["a","b","c","d"] sets key, vendor, name and material. Only extra is marked as defaulted; the
  // optional members may be left out as well, while the four plain strings are required.
  static const auto shape =
      record::Shape::record<R>("SeedRow", {
                                              record::field("key", &R::key),
                                              record::field("vendor", &R::vendor),
                                              record::field("name", &R::name),
                                              record::field("material", &R::material),
                                              record::field("color", &R::color),
                                              record::field("color_hex", &R::color_hex),
                                              record::field("description", &R::description),
                                              record::field("image_url", &R::image_url),
                                              record::field("extra", &R::extra, record::defaulted),
                                          });
  return shape;
}

const record::Shape& SeedFile::record_shape() {
  using R = SeedFile;
  // Not defaulted, so a document without filaments is an error, while an empty list reads as a
  // catalog of no rows.
  static const auto shape =
      record::Shape::record<R>("SeedFile", {record::field("filaments", &R::filaments)});
  return shape;
}

std::expected<SeedFile, std::string> read_seed_file(std::string_view text) {
  auto r = record::from_text<SeedFile>(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace profile::filament
