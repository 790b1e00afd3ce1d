#include "profile/bundle/presets_hold.hpp"

#include <string>

#include "base/log.hpp"
#include "profile/presets/reloadable_presets.hpp"

namespace profile::bundle {

PresetsHold::PresetsHold(const BundleContext& ctx) : presets_(ctx.presets) {
  if (presets_) hold_.emplace(presets_->hold_writers());
}

void PresetsHold::reload(std::string_view method) {
  if (!presets_) return;
  // The store logs its own reload; only a failure is told here.
  if (auto reloaded = presets_->reload(); !reloaded) {
    base::log::error("PresetStore reload after " + std::string(method) + " failed",
                     {{"e", reloaded.error().text()}});
  }
}

}  // namespace profile::bundle
