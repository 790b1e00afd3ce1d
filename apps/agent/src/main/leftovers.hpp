#pragma once
// What writes cut short by earlier runs (a kill, a full disk) left behind, removed at start-up:
// the temporaries of the agent's writers anywhere in the data folder, snapshots that never got
// their final name, the user folder a pivot was building, and the submission folders of the
// temporary folder that no live process holds. Only names this agent's own writers make are
// touched.
#include <cstddef>
#include <filesystem>

namespace startup {

struct Leftovers {
  std::size_t commits = 0;  // unfinished snapshots, user.next, settings_schema.next.json
  std::size_t submissions = 0;
};

// Removes what the agent's writers had under construction anywhere in the data folder; how many:
// the atomic writer's temporary files, the evidence store's ".tmpXXXXXX" files and folders (a
// capture, a sealed run, a report), the attachment archives being unpacked
// ("<hash>.<pid>-<n>.partial"), the downloads being received (".tmpXXXXXX") and the install
// id's creation file ("install_id.<UUID>.tmp"). Only sound with the folder's lock held and before
// this process writes there: every such file is then an earlier run's. Never fails: what cannot be
// removed stays for the next start.
std::size_t remove_temporaries(const std::filesystem::path& data_dir);

// `profiles` is the profile root; runs after the bundle recovery, which settles pivots first.
// Never fails: what cannot be removed stays for the next start.
Leftovers remove_leftovers(const std::filesystem::path& profiles,
                           const std::filesystem::path& temp_dir);

}  // namespace startup
