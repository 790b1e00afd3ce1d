#include "core/print_experience_snapshot.hpp"

#include "record/value.hpp"

namespace print_experience {

const record::Shape& Snapshot::record_shape() {
  using S = Snapshot;
  static const auto shape =
      record::Shape::record<S>("Snapshot",
                               {
                                   record::field("version", &S::version),
                                   record::field("settings", &S::settings),
                                   record::field("object_count", &S::object_count),
                                   record::field("has_object_overrides", &S::has_object_overrides),
                               },
                               record::strict);
  return shape;
}

bool Snapshot::operator==(const Snapshot& other) const {
  if (version != other.version || object_count != other.object_count ||
      has_object_overrides != other.has_object_overrides ||
      settings.size() != other.settings.size()) {
    return false;
  }
  for (auto a = settings.begin(), b = other.settings.begin(); a != settings.end(); ++a, ++b) {
    if (a->first != b->first || !record::typed_equal(a->second, b->second)) return false;
  }
  return true;
}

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
