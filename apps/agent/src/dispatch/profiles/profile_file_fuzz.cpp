// libFuzzer target: a profile file a user imports from another slicer. The first byte picks the
// form (even: JSON, odd: INI), the rest is the file; its settings are mapped onto the filament
// settings of the shipped catalog as an import maps them. An INI key is trimmed and never empty
// or a comment; every accepted value is a filament setting of the catalog, and whatever the
// mapping reports comes from the file.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "base/utf8.hpp"
#include "dispatch/profiles/foreign_filament.hpp"
#include "dispatch/profiles/profile_file.hpp"
#include "profile/settings/settings_schema.hpp"
#include "record/enums.hpp"

namespace {

const profile::settings::SettingsSchema& catalog() {
  static const auto schema =
      *profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
  return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace foreign = dispatch::profiles::foreign;
  const bool ini = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::map<std::string, std::string> settings;
  if (ini) {
    settings = foreign::read_ini_profile(text);
    for (const auto& [key, value] : settings) {
      if (key.empty() || base::trim_white_space(key) != key ||
          base::trim_white_space(value) != value || key.find('\n') != std::string::npos ||
          key.front() == '#' || key.front() == ';' || key.front() == '[') {
        std::abort();
      }
    }
  } else {
    auto read = foreign::read_json_profile(text);
    if (!read) return 0;
    settings = std::move(*read);
  }

  const auto mapping = foreign::map_foreign_filament_profile(
      ini ? record::ExternalFormat::Prusa : record::ExternalFormat::Orca, settings, catalog());
  for (const auto& a : mapping.accepted) {
    const auto* def = catalog().find(record::SettingScope::Filament, a.key);
    if (!def || !settings.contains(a.source_key)) std::abort();
  }
  for (const auto& r : mapping.rejected) {
    if (!settings.contains(r.source_key)) std::abort();
  }
  for (const auto& key : mapping.unmapped) {
    if (!settings.contains(key)) std::abort();
  }
  return 0;
}
