#pragma once
// The profile arms fixture as the preset, setting and history tests use it: the shipped preset
// ids as UUIDs, the preset events as notified, and a user preset stored as given.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/profile_families_testing.hpp"
#include "profile/profile_testing.hpp"

namespace dispatch::testing {

inline const record::Uuid kShippedMachine = profile::testing::id(kMachineQidi);
inline const record::Uuid kShippedProcess = profile::testing::id(kProcessQidi);
inline const record::Uuid kShippedFilament = profile::testing::id(kFilamentQidi);
inline const record::Uuid kShippedExtruder = profile::testing::id(kExtruderQidi);

class PresetArmsTest : public ProfileFamiliesTest {
 protected:
  // The preset events sent since the last look, as notified.
  std::vector<nlohmann::json> take_events() {
    std::vector<nlohmann::json> all;
    preset_events(&all);
    return all;
  }
  std::vector<std::string> take_event_types() { return preset_events(); }

  // A user preset stored as given.
  record::Uuid put(requests::Preset p) {
    EXPECT_TRUE(store().save_preset(p));
    return p.id;
  }
};

}  // namespace dispatch::testing
