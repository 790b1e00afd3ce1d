#pragma once
// A person's setting writes addressed by scope (and head), never by preset: each goes to the
// preset that supplies its scope, a shipped preset being forked first (PresetStore::
// write_to_scope). A batch is one unit of this room: its checks run here, once, and its writes
// are stored in runs, the fork of a shipped preset in one change with the first run written to
// it. It is not all or nothing: a write that fails its checks is skipped with the reason, and a
// write the store cannot store ends the batch, the changes before it standing.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "profile/edit_client.hpp"
#include "profile/error.hpp"
#include "profile/store/records.hpp"
#include "profile/store/store.hpp"
#include "record/enums.hpp"
#include "record/uuid.hpp"
#include "requests/preset_params.hpp"

namespace profile::store {

// Why the key's lock keeps a person (through `client`) from writing it in `preset_id`: the
// Locked error (CalibrationOnly and above for the slicer interface, UserLocked and above for an
// assistant client), or the chain walk's own failure (`chain_broken`); none when it may.
struct UserLockRefusal {
  ProfileError error;
  bool chain_broken = false;
};
std::optional<UserLockRefusal> user_lock_refusal(const PresetStore& store,
                                                 const record::Uuid& preset_id,
                                                 const std::string& key, const EditClient* client);

// AppliedWrite names the preset written: the fork, when one was made.
struct SettingBatch {
  std::vector<AppliedWrite> applied;   // in the order of the writes
  std::vector<RejectedWrite> skipped;  // likewise
};

// Each write is skipped at the first check it fails: no catalog definition ("invalid key"), a
// physical-only key ("physical-only key"), a definition of another scope ("wrong scope: expected
// <Scope>"), a value the definition refuses, no preset for the scope, a lock that keeps the
// person out (the error's text). The others are stored, a fork of a shipped preset made at most
// once per scope and head; `announce` hears each fork's events once its change stands, before
// anything after it is tried. A write the store refuses or cannot store is the batch's error:
// the writes before it stay stored.
std::expected<SettingBatch, ProfileError> apply_setting_batch(
    PresetStore& store, std::vector<requests::BatchWrite> writes, const EditClient* client,
    const std::function<void(PresetEvent)>& announce);

}  // namespace profile::store
