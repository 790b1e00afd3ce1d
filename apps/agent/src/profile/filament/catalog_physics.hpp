#pragma once
// Filament physics written into catalog entries, each a whole unit on the store's shared
// connection: it takes the connection's lock and runs in one transaction, so a failure leaves the
// catalog as it was.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/db.hpp"
#include "profile/filament/filament_catalog.hpp"

namespace profile::filament {

// Physics a preset imported from the cloud carries, for the entry of `key` ("user." keys name
// someone else's entry: "cloud.user.…"): a missing entry is made a user entry named `name` with
// only these physics, an existing one (of either source) gets them in place of its own. The
// failure says at which step and why ("begin failed: ", "catalog get: ", "catalog upsert: ",
// "commit failed: ", then SQLite's text).
std::expected<void, std::string> import_physics(db::SharedDb& db, std::string key,
                                                const std::string& name,
                                                const nlohmann::json& physics);

// Texts a shipped entry's user fork takes from the preset it is edited for.
struct ForkTexts {
  std::optional<std::string> vendor;
  std::optional<std::string> material;
};

struct PhysicsWriteError {
  enum class Kind {
    UnknownEntry,  // `text` is the key that has no entry
    Refused,       // the user write was refused; `text` says why
  };
  Kind kind;
  std::string text;
};

// The user's physics (already checked) for the entry of `key`: a user entry takes them, a
// shipped one is forked into the user entry of its key (which keeps its creation time and
// revision when it exists), so the shipped row stays as shipped. The revision goes up by one.
// Returns the entry as stored. SQLite failures are thrown as db::SqliteError.
std::expected<FilamentCatalogEntry, PhysicsWriteError> write_user_physics(
    db::SharedDb& db, const std::string& key, const nlohmann::json& physics, const ForkTexts& fork);

}  // namespace profile::filament
