/*
 * Stores each secret as its own AES-256-GCM sealed file in one folder. open() derives the key with
 * Argon2id from a machine fingerprint and a random salt kept beside the entries, so a Keystore
 * must come from there before put, get or delete_entry can use it. The key itself is never written
 * to disk: the same salt, fingerprint and KDF settings have to give it again on each run, and a
 * change in any of them leaves existing entries undecryptable.
 */
#include "core/keystore.hpp"

#include <cerrno>
#include <cstdlib>

#include <openssl/evp.h>
#include <sodium.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/read_file.hpp"
#include "base/ulid.hpp"
#include "platform/machine_id.hpp"

namespace keystore {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSaltBytes = 16;
// The salt and the sealed secrets (tokens, API keys) are a few KiB at most.
constexpr std::uint64_t kKeystoreFileLimit = 4ull << 20;
// An entry file is nonce, ciphertext, tag, in that order and with no header. A 10-byte secret
// therefore takes 12 + 10 + 16 = 38 bytes.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Fixed for the installation: changing either makes every stored secret unreadable.
constexpr std::string_view kHostLabel = "hostname:";
constexpr std::string_view kPlaceholderHost = "unknown-host";

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string openssl_error_text() {
  return "aead::Error";  // GCM reports no detail beyond failure; keep the text stable
}

// Every access by name passes through here. As the accepted names hold no slash or dot, the path
// is always a file directly inside the store's folder.
fs::path entry_path(const Keystore& store, std::string_view name) {
  if (!valid_entry_name(name)) {
    throw base::Error(fmt::format("invalid keystore entry name \"{}\"", name));
  }
  return store.folder() / (std::string(name) + ".bin");
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, '_' or '-'. The ranges are written out so that the
// result does not depend on the locale.
bool valid_entry_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
  base::write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      {.temp_extension = "tmp", .mode = 0600, .create_parent = true});
}

// Takes the first source that gives something: machine id, HOSTNAME, COMPUTERNAME, the system's
// host name, then a fixed placeholder. A host called "box" without a machine id gives
// "hostname:box". The result feeds the key derivation, so reordering these steps can change the
// key on an existing installation.
std::string machine_fingerprint() {
  if (auto id = platform::machine_id()) return *id;
  std::string host = env_text("HOSTNAME");
  if (host.empty()) host = env_text("COMPUTERNAME");
  if (host.empty()) host = platform::host_name().value_or(std::string());
  if (host.empty()) host = kPlaceholderHost;
  base::log::warn("machine fingerprint falling back to hostname-only", {{"host", host}});
  return std::string(kHostLabel) + host;
}

std::shared_ptr<const Keystore> open(const fs::path& folder) {
  base::create_directories(folder, 0700);

  fs::path salt_path = folder / "salt.bin";
  std::string salt;
  try {
    salt = base::read_regular_file(salt_path, kKeystoreFileLimit);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) {
      // Anything but "missing" (permissions, I/O error, a folder in the way) must not be papered
      // over with a new salt: that would make every stored secret unreadable for good.
      base::throw_with_context("reading " + salt_path.string());
    }
    // Reached only when no salt file exists. The new salt is written before the key is derived, so
    // a failed write throws instead of returning a store whose key could not be derived again.
    std::array<std::uint8_t, kSaltBytes> fresh{};
    base::random_bytes(fresh);
    write_atomic(salt_path, fresh);
    salt.assign(reinterpret_cast<const char*>(fresh.data()), fresh.size());
  }
  // Argon2id reads exactly kSaltBytes from this buffer, so a shorter file must not get past this
  // point.
  if (salt.size() != kSaltBytes) {
    throw base::Error(fmt::format("keystore salt at {} has unexpected length {} (expected {})",
                                  salt_path.string(), salt.size(), kSaltBytes));
  }

  std::string fingerprint = machine_fingerprint();

  // A negative result is the only failure; libsodium returns 1 when it is already initialised, so
  // open() can be called again.
  if (sodium_init() < 0) throw base::Error("Argon2id KDF failed: libsodium unavailable");
  std::array<std::uint8_t, 32> key{};
  static_assert(crypto_pwhash_SALTBYTES == kSaltBytes);
  if (crypto_pwhash(key.data(), key.size(), fingerprint.data(), fingerprint.size(),
                    reinterpret_cast<const unsigned char*>(salt.data()), kKdfPasses,
                    kKdfMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw base::Error("Argon2id KDF failed: out of memory");
  }
  return std::make_shared<const Keystore>(folder, key);
}

void put(const Keystore& store, std::string_view name, std::span<const std::uint8_t> secret) {
  fs::path path = entry_path(store, name);
  Bytes blob(kNonceBytes + secret.size() + kTagBytes);
  // Each put draws a fresh nonce, even when it overwrites the same entry: GCM loses its protection
  // if a nonce repeats under one key.
  base::random_bytes(std::span(blob.data(), kNonceBytes));

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  int len = 0;
  // The chain stops at the first failing step, a null context included. The nonce length has to be
  // set before the key and nonce are given. An empty secret skips the update and leaves len at 0,
  // so the result is just nonce and tag.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, store.key().data(), blob.data()) == 1 &&
      (secret.empty() || EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceBytes, &len,
                                           secret.data(), static_cast<int>(secret.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceBytes + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          blob.data() + kNonceBytes + secret.size()) == 1;
  if (!ok) throw base::Error("AES-GCM encrypt failed: " + openssl_error_text());
  write_atomic(path, blob);
}

// None means only that the entry does not exist. An unreadable file, a short blob or a failed
// decryption throws, so a caller can tell a lost secret from one never stored.
std::optional<Bytes> get(const Keystore& store, std::string_view name) {
  fs::path path = entry_path(store, name);
  std::string blob;
  try {
    blob = base::read_regular_file(path, kKeystoreFileLimit);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    base::throw_with_context("reading " + path.string());
  }
  // The least possible size is 28 bytes, a sealed empty secret, which gives n = 0. Without this
  // check the subtraction below would wrap around.
  if (blob.size() < kNonceBytes + kTagBytes) throw base::Error("keystore blob too short");
  const auto* data = reinterpret_cast<const std::uint8_t*>(blob.data());
  std::size_t n = blob.size() - kNonceBytes - kTagBytes;
  Bytes plain(n);
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy_n(data + kNonceBytes + n, kTagBytes, tag.begin());

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  int len = 0;
  // `plain` is filled before the tag is checked; only the final step compares it. A wrong key or
  // an altered file fails there, and the throw below keeps the unverified bytes from the caller.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, store.key().data(), data) == 1 &&
            (n == 0 || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, data + kNonceBytes,
                                         static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
  if (!ok) throw base::Error("AES-GCM decrypt failed: " + openssl_error_text());
  return plain;
}

// The reference is returned only once put() has succeeded, so a caller never holds one for a
// secret that was not written.
std::string store_with_new_ref(const Keystore& store, std::span<const std::uint8_t> secret) {
  std::string ref = base::new_ulid();
  put(store, ref, secret);
  return ref;
}

void delete_entry(const Keystore& store, std::string_view name) {
  fs::path path = entry_path(store, name);
  std::error_code ec;
  fs::remove(path, ec);
  // An entry that is already gone counts as deleted, so repeating the call does no harm.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw base::system_error("removing " + path.string(), ec);
  }
}

}  // namespace keystore
