#pragma once
// The readers of the NimbusWay service's JSON replies: remote printer devices, print records
// pages, AI suggestions and feedback acknowledgements, and the profile catalog's listing, full
// package, rating and publication replies with the two bodies the catalog is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/fwd.hpp"
#include "record/usize.hpp"
#include "record/value.hpp"

namespace nimbusway {

// Any JSON value; true only for the literal true.
struct LenientBool {
  bool value = false;
  static constexpr const char* record_value_name = "a boolean";
  static std::string record_read_value(const record::Value& v, LenientBool& out);
  static record::Value record_to_value(const LenientBool& b);
};

struct PrintRecordsPage {
  std::vector<record::Value> records;
  LenientBool truncated;
  static const record::Shape& record_shape();
};

struct CloudVpnDto {
  bool connected = false;
  std::optional<std::string> ip_address;
  bool online = false;
  static const record::Shape& record_shape();
};

struct CloudAccessDto {
  std::optional<std::string> reason;
  static const record::Shape& record_shape();
};

struct CloudDeviceDto {
  std::optional<std::string> printer_serial;
  std::optional<std::string> printer_name;
  CloudVpnDto vpn;
  std::optional<std::string> status;
  CloudAccessDto access;
  static const record::Shape& record_shape();
};

struct CloudDevicesResponse {
  std::vector<CloudDeviceDto> devices;
  static const record::Shape& record_shape();
};

struct ProfileSuggestion {
  std::string key;
  std::optional<record::Value> old;
  std::optional<record::Value> new_value;
  std::optional<std::string> reason;
  std::optional<std::string> confidence;
  static const record::Shape& record_shape();
};

// Written back as the interface receives it: material skills and their status only when the
// service sent them, every other absent value as null.
struct ProfileSuggestResponse {
  std::optional<std::string> material_skills_status;
  std::vector<record::Value> material_skills;
  std::optional<record::USize> images_received;
  std::string summary;
  std::vector<ProfileSuggestion> changes;
  std::optional<std::string> model;
  std::optional<record::Value> usage;
  static const record::Shape& record_shape();
};

struct FeedbackAck {
  std::int64_t id = 0;
  std::string status;
  static const record::Shape& record_shape();
};

struct ProfilePresetManifestDto {
  std::string preset_uuid;
  std::string kind;
  std::string role;
  std::string name;
  static const record::Shape& record_shape();
};

struct ProfileAssetManifestDto {
  std::string preset_uuid;
  std::string kind;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string mime;
  static const record::Shape& record_shape();
};

struct ProfilePackageManifestDto {
  std::string uuid;
  std::string scope;
  std::string key;
  std::string name;
  std::optional<std::string> description;
  std::string vendor_id;
  std::optional<std::string> printer_model_key;
  std::optional<std::string> vendor;
  std::optional<std::string> material;
  std::optional<std::string> owner_display_name;
  std::optional<double> rating_avg;
  std::int64_t rating_count = 0;
  std::int64_t download_count = 0;
  std::optional<std::uint8_t> my_rating;
  bool is_own = false;
  std::int64_t version = 0;
  std::int64_t revision = 0;
  std::vector<ProfilePresetManifestDto> presets;
  std::vector<ProfileAssetManifestDto> assets;
  static const record::Shape& record_shape();
};

struct ProfileSnapshotDto {
  std::int64_t version = 0;
  std::optional<std::string> updated_at;
  std::vector<ProfilePackageManifestDto> packages;
  static const record::Shape& record_shape();
};

struct RateProfileResponseDto {
  std::optional<double> rating_avg;
  std::int64_t rating_count = 0;
  std::optional<std::uint8_t> my_rating;
  static const record::Shape& record_shape();
};

struct ProfilePresetFullDto {
  std::string preset_uuid;
  std::string kind;
  std::string role;
  std::string source;
  std::optional<std::string> key{};
  std::string name;
  record::Value content;
  std::optional<record::Value> physics{};
  static const record::Shape& record_shape();
};

struct ProfilePackageFullDto {
  std::string uuid;
  std::string scope;
  std::string key;
  std::string name;
  std::optional<std::string> description;
  std::string vendor_id;
  std::optional<std::string> printer_model_key;
  std::int64_t version = 0;
  std::int64_t revision = 0;
  std::vector<ProfilePresetFullDto> presets;
  std::vector<ProfileAssetManifestDto> assets;
  static const record::Shape& record_shape();
};

// The body of a catalog rating.
struct RateProfileRequest {
  std::uint8_t stars = 0;
  static const record::Shape& record_shape();
};

// The body of a publication: the presets in the package's own item form, written without the
// keys whose value is absent.
struct PublishProfileRequest {
  std::string name;
  std::optional<std::string> description{};
  std::optional<std::string> vendor{};
  std::optional<std::string> material{};
  std::vector<ProfilePresetFullDto> presets{};
  static const record::Shape& record_shape();
};

// The catalog's reply to a publication: the package as the service recorded it (note the order:
// uuid, key, scope, name).
struct PublishProfileResponseDto {
  std::string uuid;
  std::string key;
  std::string scope;
  std::string name;
  static const record::Shape& record_shape();
};

}  // namespace nimbusway
