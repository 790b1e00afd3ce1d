/*
 * Holds the field tables through which the record library reads the service's JSON into structs
 * and writes structs back. Each record_shape builds its table once, on the first call, and returns
 * a reference to that static. A field without a flag is required; defaulted lets its key be
 * missing and keeps the member's initial value, while the omit flags act on writing. The order of
 * a table also counts, since a record may arrive as an array read by place, and the name given to
 * a table appears in error texts.
 */
#include "nimbusway/replies.hpp"

#include "record/record.hpp"

namespace nimbusway {

using record::defaulted;
using record::field;
using record::optional_pos;

// Returns no error text for any input, so a value of the wrong type cannot fail the record around
// it: 1, "true" and null all read as false.
std::string LenientBool::record_read_value(const record::Value& v, LenientBool& out) {
  // The type test has to come first, because get<bool>() on a JSON number or string throws.
  out.value = v.is_boolean() && v.get<bool>();
  return {};
}

// Writes a plain boolean, so a value read from 1 goes out as false and the original is not kept.
record::Value LenientBool::record_to_value(const LenientBool& b) { return record::Value(b.value); }

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& PrintRecordsPage::record_shape() {
  using R = PrintRecordsPage;
  // Only records is required. Without defaulted, a page that leaves out truncated would be refused
  // instead of reading as complete.
  static const auto s = record::Shape::record<R>(
      "PrintRecordsPage",
      {field("records", &R::records), field("truncated", &R::truncated, defaulted)});
  return s;
}

const record::Shape& CloudVpnDto::record_shape() {
  using R = CloudVpnDto;
  // These names are the JSON keys. An absent ip_address stays empty, while the two flags fall back
  // to false.
  static const auto s =
      record::Shape::record<R>("CloudVpnDto", {field("connected", &R::connected, defaulted),
                                               field("ip_address", &R::ip_address, defaulted),
                                               field("online", &R::online, defaulted)});
  return s;
}

const record::Shape& CloudAccessDto::record_shape() {
  using R = CloudAccessDto;
  // An access object without a reason is valid and leaves it empty.
  static const auto s =
      record::Shape::record<R>("CloudAccessDto", {field("reason", &R::reason, defaulted)});
  return s;
}

const record::Shape& CloudDeviceDto::record_shape() {
  using R = CloudDeviceDto;
  // All fields may be missing, so a device with just a serial still reads, with vpn and access at
  // their own initial values. An explicit null for vpn fails, since that member is not optional.
  static const auto s = record::Shape::record<R>(
      "CloudDeviceDto",
      {field("printer_serial", &R::printer_serial, defaulted),
       field("printer_name", &R::printer_name, defaulted), field("vpn", &R::vpn, defaulted),
       field("status", &R::status, defaulted), field("access", &R::access, defaulted)});
  return s;
}

const record::Shape& CloudDevicesResponse::record_shape() {
  using R = CloudDevicesResponse;
  // An empty object reads as an empty device list, but one bad device fails the whole reply.
  static const auto s =
      record::Shape::record<R>("CloudDevicesResponse", {field("devices", &R::devices, defaulted)});
  return s;
}

const record::Shape& ProfileSuggestion::record_shape() {
  using R = ProfileSuggestion;
  // optional_pos lets a key be missing from the object form yet keeps its place compulsory in the
  // array form: ["k",1,2,null] has four of five places and is refused. The member for "new" is
  // called new_value because new is a C++ keyword.
  static const auto s = record::Shape::record<R>(
      "ProfileSuggestion",
      {field("key", &R::key), field("old", &R::old, optional_pos),
       field("new", &R::new_value, optional_pos), field("reason", &R::reason, optional_pos),
       field("confidence", &R::confidence, optional_pos)});
  return s;
}

const record::Shape& ProfileSuggestResponse::record_shape() {
  using R = ProfileSuggestResponse;
  // The order sets the array form: summary is fourth, so [null,[],null,"s"] is enough and the
  // three later fields take their defaults. omit_none and omit_empty drop the two material keys on
  // writing; the other absent values are written as null, and an empty changes as [].
  static const auto s = record::Shape::record<R>(
      "ProfileSuggestResponse",
      {field("material_skills_status", &R::material_skills_status, defaulted, record::omit_none),
       field("material_skills", &R::material_skills, defaulted, record::omit_empty),
       field("images_received", &R::images_received, defaulted), field("summary", &R::summary),
       field("changes", &R::changes, defaulted), field("model", &R::model, defaulted),
       field("usage", &R::usage, defaulted)});
  return s;
}

const record::Shape& FeedbackAck::record_shape() {
  using R = FeedbackAck;
  // Both keys are required, so an acknowledgement without an id is an error and never reads as id
  // 0.
  static const auto s =
      record::Shape::record<R>("FeedbackAck", {field("id", &R::id), field("status", &R::status)});
  return s;
}

const record::Shape& ProfilePresetManifestDto::record_shape() {
  using R = ProfilePresetManifestDto;
  // The listing's short form of a preset; source, content and physics belong only to the full form
  // below.
  static const auto s = record::Shape::record<R>(
      "ProfilePresetManifestDto", {field("preset_uuid", &R::preset_uuid), field("kind", &R::kind),
                                   field("role", &R::role), field("name", &R::name)});
  return s;
}

const record::Shape& ProfileAssetManifestDto::record_shape() {
  using R = ProfileAssetManifestDto;
  // All five keys are required, so one incomplete asset fails the package that lists it.
  static const auto s = record::Shape::record<R>(
      "ProfileAssetManifestDto",
      {field("preset_uuid", &R::preset_uuid), field("kind", &R::kind),
       field("size_bytes", &R::size_bytes), field("sha256", &R::sha256), field("mime", &R::mime)});
  return s;
}

const record::Shape& ProfilePackageManifestDto::record_shape() {
  using R = ProfilePackageManifestDto;
  // Identity, version and revision are required, the descriptive and rating fields are not. A
  // missing rating_avg stays empty and so differs from an average of 0, whereas missing counts
  // become 0.
  static const auto s = record::Shape::record<R>(
      "ProfilePackageManifestDto",
      {field("uuid", &R::uuid), field("scope", &R::scope), field("key", &R::key),
       field("name", &R::name), field("description", &R::description, defaulted),
       field("vendor_id", &R::vendor_id),
       field("printer_model_key", &R::printer_model_key, defaulted),
       field("vendor", &R::vendor, defaulted), field("material", &R::material, defaulted),
       field("owner_display_name", &R::owner_display_name, defaulted),
       field("rating_avg", &R::rating_avg, defaulted),
       field("rating_count", &R::rating_count, defaulted),
       field("download_count", &R::download_count, defaulted),
       field("my_rating", &R::my_rating, defaulted), field("is_own", &R::is_own, defaulted),
       field("version", &R::version), field("revision", &R::revision),
       field("presets", &R::presets, defaulted), field("assets", &R::assets, defaulted)});
  return s;
}

const record::Shape& ProfileSnapshotDto::record_shape() {
  using R = ProfileSnapshotDto;
  // version must be present, but a snapshot without packages is valid and gives an empty list.
  static const auto s = record::Shape::record<R>(
      "ProfileSnapshotDto",
      {field("version", &R::version), field("updated_at", &R::updated_at, defaulted),
       field("packages", &R::packages, defaulted)});
  return s;
}

const record::Shape& RateProfileResponseDto::record_shape() {
  using R = RateProfileResponseDto;
  // my_rating is an 8-bit number, so 256 is an error. All three keys may be missing, so an empty
  // object also reads.
  static const auto s = record::Shape::record<R>(
      "RateProfileResponseDto", {field("rating_avg", &R::rating_avg, defaulted),
                                 field("rating_count", &R::rating_count, defaulted),
                                 field("my_rating", &R::my_rating, defaulted)});
  return s;
}

const record::Shape& ProfilePresetFullDto::record_shape() {
  using R = ProfilePresetFullDto;
  // Used both to read a package and, inside PublishProfileRequest, to send one. An absent key or
  // physics is therefore left out on writing instead of becoming null; content is required, though
  // null is accepted as its value.
  static const auto s = record::Shape::record<R>(
      "ProfilePresetFullDto",
      {field("preset_uuid", &R::preset_uuid), field("kind", &R::kind), field("role", &R::role),
       field("source", &R::source), field("key", &R::key, defaulted, record::omit_none),
       field("name", &R::name), field("content", &R::content),
       field("physics", &R::physics, defaulted, record::omit_none)});
  return s;
}

const record::Shape& ProfilePackageFullDto::record_shape() {
  using R = ProfilePackageFullDto;
  // Its places differ from the listing's table, as the vendor, material, owner and rating fields
  // are not here; in the array form the two cannot stand in for each other.
  static const auto s = record::Shape::record<R>(
      "ProfilePackageFullDto",
      {field("uuid", &R::uuid), field("scope", &R::scope), field("key", &R::key),
       field("name", &R::name), field("description", &R::description, defaulted),
       field("vendor_id", &R::vendor_id),
       field("printer_model_key", &R::printer_model_key, defaulted), field("version", &R::version),
       field("revision", &R::revision), field("presets", &R::presets, defaulted),
       field("assets", &R::assets, defaulted)});
  return s;
}

const record::Shape& RateProfileRequest::record_shape() {
  using R = RateProfileRequest;
  // The table sets no range for stars beyond the 8 bits of its type.
  static const auto s =
      record::Shape::record<R>("RateProfileRequest", {field("stars", &R::stars)});
  return s;
}

const record::Shape& PublishProfileRequest::record_shape() {
  using R = PublishProfileRequest;
  // Absent optional texts leave no key, but presets has no omit flag, so an empty list is still
  // sent as [].
  static const auto s = record::Shape::record<R>(
      "PublishProfileRequest",
      {field("name", &R::name), field("description", &R::description, record::omit_none),
       field("vendor", &R::vendor, record::omit_none),
       field("material", &R::material, record::omit_none), field("presets", &R::presets)});
  return s;
}

const record::Shape& PublishProfileResponseDto::record_shape() {
  using R = PublishProfileResponseDto;
  // key comes before scope here, the reverse of the package tables. All four are strings, so a
  // swapped order would mix up values in the array form without a type error.
  static const auto s = record::Shape::record<R>(
      "PublishProfileResponseDto", {field("uuid", &R::uuid), field("key", &R::key),
                                    field("scope", &R::scope), field("name", &R::name)});
  return s;
}
// clang-format on

}  // namespace nimbusway
