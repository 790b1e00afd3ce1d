#pragma once
// What a rewrite of the profile root from below the store (a bundle's apply or rollback) asks of
// the store over that root: to hold its writers off while the root is rewritten, and to read the
// root again once it has been. The preset store is the one implementation; the rooms below it
// name it through this.
#include <expected>

#include "profile/error.hpp"
#include "profile/presets/writer_gate.hpp"

namespace profile::presets {

class ReloadablePresets {
 public:
  // Returns once the writes of preset files under way have ended, and holds new ones off until
  // the hold is let go.
  virtual WriterGate::Hold hold_writers() = 0;
  // Re-reads the root; on failure what was read before stays in force.
  virtual std::expected<void, ProfileError> reload() = 0;

 protected:
  ReloadablePresets() = default;
  ReloadablePresets(const ReloadablePresets&) = default;
  ReloadablePresets& operator=(const ReloadablePresets&) = default;
  ~ReloadablePresets() = default;
};

}  // namespace profile::presets
