// record-probe KIND [--from-value]: reads JSON text on standard input as the named record kind
// and prints the record written back as compact sorted JSON, or the error text, on one line.
// --from-value parses the text into a value first and reads the record from the value, as the
// RPC session does.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "nimbusway/replies.hpp"
#include "profile/active_set/records.hpp"
#include "profile/calibration/records.hpp"
#include "profile/filament/material_physics.hpp"
#include "profile/history/records.hpp"
#include "profile/resolve/records.hpp"
#include "profile/settings/records.hpp"
#include "profile/settings/settings_schema.hpp"
#include "profile/store/records.hpp"
#include "profile/suggestions/records.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/probe.hpp"
#include "shapes.hpp"

namespace {

// One probe kind: the agent's request records first, then the engine's own example shapes.
struct Kind {
  std::function<std::string(std::string_view)> from_text;
  std::function<std::string(std::string_view)> from_value;
};

// Records the profile module declares itself, read as the request records are: straight from
// the text, or text -> value -> record.
template <class T>
std::string written_back(std::expected<T, record::Error> read) {
  if (!read) return read.error().text();
  auto written = record::write_value(*read);
  return written ? record::to_compact(*written) : written.error().text();
}

template <class T>
Kind profile_kind() {
  return {[](std::string_view text) { return written_back(record::from_text<T>(text)); },
          [](std::string_view text) {
            auto value = record::parse(text);
            if (!value) return value.error().text();
            return written_back(record::from_value<T>(std::move(*value)));
          }};
}

const std::map<std::string, Kind>& profile_kinds() {
  static const std::map<std::string, Kind> kinds{
      {"MaterialPhysics", profile_kind<profile::filament::MaterialPhysics>()},
      {"SettingsSchema", profile_kind<profile::settings::SettingsSchema>()},
      {"SettingDef", profile_kind<profile::settings::SettingDef>()},
      {"Range", profile_kind<profile::settings::SettingRange>()},
      {"CrossScopeTarget", profile_kind<profile::settings::CrossScopeTarget>()},
      {"ConditionLeaf", profile_kind<profile::settings::ConditionLeaf>()},
      {"PresetDto", profile_kind<profile::store::PresetDto>()},
      {"PresetHealth", profile_kind<profile::store::PresetHealth>()},
      {"PresetEvent", profile_kind<profile::store::PresetEvent>()},
      {"NozzleSyncOutcome", profile_kind<profile::store::NozzleSyncOutcome>()},
      {"SuggestionEvent", profile_kind<profile::suggestions::SuggestionEvent>()},
      {"Suggestion", profile_kind<profile::suggestions::Suggestion>()},
      {"ProfileSuggestResponse", profile_kind<nimbusway::ProfileSuggestResponse>()},
      {"ProfileSuggestion", profile_kind<nimbusway::ProfileSuggestion>()},
      {"HistoryEvent", profile_kind<profile::history::HistoryEvent>()},
      {"KeyTimeline", profile_kind<profile::history::KeyTimeline>()},
      {"KeyTimelineEntry", profile_kind<profile::history::KeyTimelineEntry>()},
      {"InheritedValue", profile_kind<profile::history::InheritedValue>()},
      {"SlotMismatch", profile_kind<profile::resolve::SlotMismatch>()},
      {"PresetBrief", profile_kind<profile::store::PresetBrief>()},
      {"SettingDescription", profile_kind<profile::settings::SettingDescription>()},
      {"AppliedSettingChange", profile_kind<profile::settings::AppliedSettingChange>()},
      {"ResolvedValue", profile_kind<profile::resolve::ResolvedValue>()},
      {"ResolvedSliceConfig", profile_kind<profile::resolve::ResolvedSliceConfig>()},
      {"PrintHeadReroute", profile_kind<profile::resolve::PrintHeadReroute>()},
      {"SliceConfigSnapshot", profile_kind<profile::resolve::SliceConfigSnapshot>()},
      {"ExtruderSlotConfig", profile_kind<profile::resolve::ExtruderSlotConfig>()},
      {"ResolvedCalibrationConfigDto",
       profile_kind<profile::resolve::ResolvedCalibrationConfigDto>()},
      {"RoleMappingEntry", profile_kind<profile::resolve::RoleMappingEntry>()},
      {"UnsupportedSetting", profile_kind<profile::resolve::UnsupportedSetting>()},
      {"ActiveSetDto", profile_kind<profile::active_set::ActiveSetDto>()},
      {"ActiveSlotDto", profile_kind<profile::active_set::ActiveSlotDto>()},
      {"ActiveSpoolDto", profile_kind<profile::active_set::ActiveSpoolDto>()},
      {"PhysicalCalibrationDto", profile_kind<profile::calibration::PhysicalCalibrationDto>()},
      {"SymptomSuggestion", profile_kind<profile::settings::SymptomSuggestion>()},
      {"PresetDiffEntry", profile_kind<profile::history::PresetDiffEntry>()},
      {"AppliedWrite", profile_kind<profile::store::AppliedWrite>()},
      {"RejectedWrite", profile_kind<profile::store::RejectedWrite>()},
      {"ProfileSnapshotDto", profile_kind<nimbusway::ProfileSnapshotDto>()},
      {"ProfilePackageManifestDto", profile_kind<nimbusway::ProfilePackageManifestDto>()},
      {"ProfilePresetManifestDto", profile_kind<nimbusway::ProfilePresetManifestDto>()},
      {"ProfileAssetManifestDto", profile_kind<nimbusway::ProfileAssetManifestDto>()},
      {"RateProfileResponseDto", profile_kind<nimbusway::RateProfileResponseDto>()},
      {"PublishProfileRequest", profile_kind<nimbusway::PublishProfileRequest>()},
      {"RateProfileRequest", profile_kind<nimbusway::RateProfileRequest>()},
      {"PublishProfileResponseDto", profile_kind<nimbusway::PublishProfileResponseDto>()},
      {"ProfilePresetFullDto", profile_kind<nimbusway::ProfilePresetFullDto>()},
      {"ProfilePackageFullDto", profile_kind<nimbusway::ProfilePackageFullDto>()},
  };
  return kinds;
}

bool find_kind(const std::string& name, Kind& out) {
  if (auto it = profile_kinds().find(name); it != profile_kinds().end()) {
    out = it->second;
    return true;
  }
  if (const auto* k = requests::find_probe_kind(name)) {
    out = {k->from_text, k->from_value};
    return true;
  }
  if (const auto* k = record::examples::find_probe_kind(name)) {
    out = {k->from_text, k->from_value};
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind;
  bool from_value = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--from-value") {
      from_value = true;
    } else if (kind.empty()) {
      kind = a;
    } else {
      kind.clear();
      break;
    }
  }
  Kind k{};
  if (kind.empty() || !find_kind(kind, k)) {
    std::cerr << "usage: record-probe KIND [--from-value]\nkinds: MaterialPhysics";
    for (const auto& p : requests::probe_kinds()) std::cerr << ' ' << p.name;
    for (const auto& p : record::examples::probe_kinds()) {
      if (!requests::find_probe_kind(p.name)) std::cerr << ' ' << p.name;
    }
    std::cerr << '\n';
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::cout << (from_value ? k.from_value(input) : k.from_text(input)) << '\n';
  return 0;
}
