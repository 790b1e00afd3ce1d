#pragma once
// What an apply or a rollback does with the preset store around its rewrite of the profile root,
// inside the apply lock: before it reads the root it holds the store's writers off (the writes
// under way end first, later ones wait), and once the rewrite has succeeded the store re-reads
// the root before any of them goes on. So a write the store acknowledged is neither overwritten
// by the rewrite nor replaced in memory by a reload that read the files before it.
#include <memory>
#include <optional>
#include <string_view>

#include "profile/bundle/context.hpp"
#include "profile/presets/reloadable_presets.hpp"

namespace profile::bundle {

class PresetsHold {
 public:
  // Waits for the store's writes under way; holds nothing when the context has no store.
  explicit PresetsHold(const BundleContext& ctx);

  // After a successful rewrite by `method`. A failure is only logged: the rewrite stands and the
  // store keeps the presets it had, until a restart reads the files.
  void reload(std::string_view method);

 private:
  std::shared_ptr<profile::presets::ReloadablePresets> presets_;
  std::optional<presets::WriterGate::Hold> hold_;
};

}  // namespace profile::bundle
