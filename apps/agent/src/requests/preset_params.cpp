#include "requests/preset_params.hpp"

namespace requests {

using record::defaulted;
using record::field;
using record::optional_pos;

const record::Shape& SourcePackageRef::record_shape() {
  using R = SourcePackageRef;
  static const auto shape = record::Shape::record<R>("SourcePackageRef", {
      field("uuid", &R::uuid),
      field("name", &R::name),
  });
  return shape;
}

const record::Shape& Preset::record_shape() {
  using R = Preset;
  static const auto shape = record::Shape::record<R>("Preset", {
      field("schema_version", &R::schema_version),
      field("id", &R::id),
      field("kind", &R::kind),
      field("source", &R::source),
      field("vendor_id", &R::vendor_id),
      field("display_name", &R::display_name),
      field("version", &R::version),
      field("bundle_version", &R::bundle_version, defaulted),
      field("filament_catalog_key", &R::filament_catalog_key),
      field("inherits_id", &R::inherits_id, optional_pos),
      field("derived_from", &R::derived_from, optional_pos),
      field("values", &R::values),
      field("locks", &R::locks, defaulted),
      field("archived_resolved", &R::archived_resolved),
      field("printer_model", &R::printer_model),
      field("compatible_printer_models", &R::compatible_printer_models),
      field("source_package", &R::source_package),
      field("icon_svg", &R::icon_svg),
      field("deleted_at", &R::deleted_at),
      field("created_at", &R::created_at),
      field("updated_at", &R::updated_at),
  });
  return shape;
}

const record::Shape& Write::record_shape() {
  using R = Write;
  static const auto shape = record::Shape::record<R>("Write", {
      field("scope", &R::scope),
      field("key", &R::key),
      field("slot_idx", &R::slot_idx, optional_pos),
      field("value", &R::value),
  });
  return shape;
}

const record::Shape& BatchWrite::record_shape() {
  using R = BatchWrite;
  static const auto shape = record::Shape::record<R>("BatchWrite", {
      field("scope", &R::scope),
      field("key", &R::key),
      field("slot_idx", &R::slot_idx, optional_pos),
      field("value", &R::value),
  });
  return shape;
}

const record::Shape& EventsParams::record_shape() {
  using R = EventsParams;
  static const auto shape = record::Shape::record<R>("EventsParams", {
      field("cursor", &R::cursor),
      field("limit", &R::limit),
      field("preset_ids", &R::preset_ids),
      field("keys", &R::keys),
      field("ops", &R::ops),
      field("since", &R::since),
      field("until", &R::until),
      field("include_activations", &R::include_activations, defaulted),
  });
  return shape;
}

const record::Shape& TimelineParams::record_shape() {
  using R = TimelineParams;
  static const auto shape = record::Shape::record<R>("TimelineParams", {
      field("scope", &R::scope),
      field("slot_idx", &R::slot_idx),
      field("key", &R::key),
  });
  return shape;
}

}  // namespace requests
