#pragma once
// The local secret store: each secret is sealed with AES-256-GCM under a machine key, in its own
// file <name>.bin in the keystore folder. The key is never stored: it is derived with Argon2id
// from the folder's random salt.bin and a fingerprint of the machine, so the files cannot be
// opened on another machine.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keystore {

class Keystore {
 public:
  Keystore(std::filesystem::path folder, std::array<std::uint8_t, 32> key)
      : folder_(std::move(folder)), key_(key) {}
  const std::filesystem::path& folder() const { return folder_; }
  const std::array<std::uint8_t, 32>& key() const { return key_; }

 private:
  std::filesystem::path folder_;
  std::array<std::uint8_t, 32> key_;
};

using Bytes = std::vector<std::uint8_t>;

// The key derivation's cost: Argon2id v1.3, one lane.
inline constexpr unsigned long long kKdfPasses = 2;
inline constexpr std::size_t kKdfMemoryBytes = 19456u * 1024u;

// Creates the folder (0700), reads salt.bin or, only when it does not exist, makes a new one,
// and derives the key. Any other failure to read the salt fails the open and overwrites nothing:
// a new salt would make every stored secret unreadable. Throws base::Error.
std::shared_ptr<const Keystore> open(const std::filesystem::path& folder);

// The fingerprint the key is derived from: the machine id, or "hostname:" and the host name
// (with the warning "machine fingerprint falling back to hostname-only").
std::string machine_fingerprint();

// Seals and writes the secret, replacing an entry of that name. Throws base::Error.
void put(const Keystore& store, std::string_view name, std::span<const std::uint8_t> secret);
// The secret, or nothing when the entry does not exist. Throws base::Error.
std::optional<Bytes> get(const Keystore& store, std::string_view name);
// Seals the secret under a new ULID and returns that reference.
std::string store_with_new_ref(const Keystore& store, std::span<const std::uint8_t> secret);
// Removes an entry; a missing entry counts as success.
void delete_entry(const Keystore& store, std::string_view name);

// Writes bytes through a temporary file and a rename, mode 0600.
void write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Whether a name may be used as an entry: non-empty, at most 128 of [A-Za-z0-9_-], so that a
// name can never point outside the keystore folder.
bool valid_entry_name(std::string_view name);

}  // namespace keystore
