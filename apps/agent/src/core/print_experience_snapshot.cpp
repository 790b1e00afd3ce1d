/*
 * Forwards snapshot conversions to the record library and reduces its read errors to their text,
 * so a caller gets either a complete Snapshot or one message and needs no knowledge of record's
 * error type.
 */
#include "core/print_experience_snapshot.hpp"

#include "record/value.hpp"

namespace print_experience {

std::string to_text(const Snapshot& s) { return record::to_text(s); }

nlohmann::json to_value(const Snapshot& s) { return record::to_value(s); }

std::expected<Snapshot, std::string> snapshot_from_text(std::string_view text) {
  auto r = record::from_text<Snapshot>(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::expected<Snapshot, std::string> snapshot_from_value(const nlohmann::json& value) {
  auto r = record::from_value<Snapshot>(value);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace print_experience
