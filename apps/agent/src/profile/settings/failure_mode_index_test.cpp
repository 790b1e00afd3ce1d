/*
 * Builds a small catalog by hand and checks that the index returns definitions in catalog order,
 * without repeats, and nothing for an empty catalog.
 */
#include "profile/settings/failure_mode_index.hpp"

#include <gtest/gtest.h>

namespace profile::settings {
namespace {

SettingDef def_with_modes(std::string key, std::vector<std::string> modes) {
  SettingDef d;
  d.key = std::move(key);
  d.failure_modes = std::move(modes);
  return d;
}

std::vector<std::string> keys_of(const std::vector<const SettingDef*>& defs) {
  std::vector<std::string> out;
  for (const auto* d : defs) out.push_back(d->key);
  return out;
}

TEST(FailureModeIndex, ListsDefinitionsInCatalogOrderOnceEach) {
  SettingsSchema catalog;
  catalog.defs = {def_with_modes("retraction_length", {"stringing"}),
                  def_with_modes("wall_loops", {}),
                  def_with_modes("nozzle_temperature", {"stringing", "warping", "stringing"}),
                  def_with_modes("bed_temperature", {"warping"})};
  // The index keeps pointers into catalog.defs, so the list must be complete before this and must
  // not be changed afterwards.
  const FailureModeIndex index(catalog);
  EXPECT_EQ(failure_mode_key(record::FailureMode::Stringing), "stringing");
  // nozzle_temperature names "stringing" twice with "warping" in between, yet appears once;
  // wall_loops lists no mode and appears nowhere.
  EXPECT_EQ(keys_of(index.settings_for(record::FailureMode::Stringing)),
            (std::vector<std::string>{"retraction_length", "nozzle_temperature"}));
  EXPECT_EQ(keys_of(index.settings_for(record::FailureMode::Warping)),
            (std::vector<std::string>{"nozzle_temperature", "bed_temperature"}));

  const SettingsSchema no_defs;
  // The schema is a named variable because the index must not outlive it.
  const FailureModeIndex empty(no_defs);
  EXPECT_TRUE(empty.settings_for(record::FailureMode::Stringing).empty());
}

}  // namespace
}  // namespace profile::settings
