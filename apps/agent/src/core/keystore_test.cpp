/*
 * Runs the keystore against real files in a temporary folder, checking what is left on disk as
 * well as what the calls return. Each test opens a store under the fixture's folder, then reopens
 * it, damages its files or swaps them for something else, and compares the resulting secret or
 * error text. The salt links one open to the next: a secret reads back after a reopen only if the
 * same salt yields the same key.
 */
#include "core/keystore.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/read_file.hpp"

namespace fs = std::filesystem;

namespace {

class KeystoreTest : public ::testing::Test {
 protected:
  // The process id and the counter give each test its own root, and anything left there by an
  // earlier run is removed. folder_ is only named here, so creating it is left to open.
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("keystore-{}-{}", ::getpid(), n_++);
    fs::remove_all(root_);
    folder_ = root_ / "keystore";
  }
  void TearDown() override { fs::remove_all(root_); }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
  // Only base::Error is turned into text; an exception of another type escapes and fails the test.
  static std::string message_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const base::Error& e) {
      return e.message();
    }
    return "no error";
  }
  fs::path root_, folder_;
  static inline int n_ = 0;
};

TEST_F(KeystoreTest, SecretSurvivesAReopenAndFilesArePrivate) {
  {
    // The inner block drops this store, so the secret below can only come back through a key
    // derived again from salt.bin.
    auto ks = keystore::open(folder_);
    keystore::put(*ks, "identity_active", bytes("refresh-token"));
  }
  EXPECT_EQ(fs::file_size(folder_ / "salt.bin"), 16u);
  auto ks = keystore::open(folder_);
  EXPECT_EQ(keystore::get(*ks, "identity_active"), bytes("refresh-token"));
  EXPECT_EQ(keystore::get(*ks, "never_stored"), std::nullopt);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder_)) {
    names.push_back(e.path().filename().string());
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  std::sort(names.begin(), names.end());
  // The exact list also shows that the writes left no temporary file behind.
  EXPECT_EQ(names, (std::vector<std::string>{"identity_active.bin", "salt.bin"}));
  struct stat st {};
  ::stat(folder_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KeystoreTest, BlobsUseFreshNoncesAndEmptySecretsWork) {
  auto ks = keystore::open(folder_);
  keystore::put(*ks, "a", bytes("same"));
  keystore::put(*ks, "b", bytes("same"));
  // Equal plaintext under one key must still give different files, because AES-GCM needs a new
  // nonce for each seal.
  EXPECT_NE(base::read_file(folder_ / "a.bin"), base::read_file(folder_ / "b.bin"));
  EXPECT_EQ(keystore::get(*ks, "a"), bytes("same"));
  EXPECT_EQ(keystore::get(*ks, "b"), bytes("same"));
  keystore::put(*ks, "empty", {});
  // 28 bytes is the whole overhead of a sealed file, a 12-byte nonce and a 16-byte tag, with no
  // ciphertext for an empty secret.
  EXPECT_EQ(fs::file_size(folder_ / "empty.bin"), 28u);
  EXPECT_EQ(keystore::get(*ks, "empty"), std::vector<std::uint8_t>{});
  auto ref = keystore::store_with_new_ref(*ks, bytes("api-key"));
  EXPECT_EQ(ref.size(), 26u);
  EXPECT_EQ(keystore::get(*ks, ref), bytes("api-key"));
  keystore::delete_entry(*ks, ref);
  keystore::delete_entry(*ks, ref);  // already gone: still success
  EXPECT_EQ(keystore::get(*ks, ref), std::nullopt);
}

TEST_F(KeystoreTest, DamagedBlobsAreRefused) {
  auto ks = keystore::open(folder_);
  keystore::put(*ks, "secret", bytes("value"));
  std::string blob = base::read_file(folder_ / "secret.bin");
  // The sealed "value" takes 28 + 5 = 33 bytes, so index 14 exists; one flipped bit is enough to
  // fail authentication.
  blob[14] ^= 1;
  std::ofstream(folder_ / "changed.bin", std::ios::binary) << blob;
  // 27 bytes is one less than the smallest possible blob, so the length check has to answer before
  // any decryption.
  std::ofstream(folder_ / "short.bin", std::ios::binary) << std::string(27, 'x');
  EXPECT_EQ(message_of([&] { keystore::get(*ks, "changed"); }),
            "AES-GCM decrypt failed: aead::Error");
  EXPECT_EQ(message_of([&] { keystore::get(*ks, "short"); }), "keystore blob too short");
}

TEST_F(KeystoreTest, SaltOfTheWrongLengthFailsTheOpen) {
  // One byte below and one above the expected 16, so that neither a short nor a long salt is
  // padded or cut to fit.
  for (std::size_t len : {15u, 17u}) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "salt.bin", std::ios::binary) << std::string(len, 's');
    EXPECT_EQ(message_of([&] { keystore::open(folder_); }),
              fmt::format("keystore salt at {} has unexpected length {} (expected 16)",
                          (folder_ / "salt.bin").string(), len));
  }
}

TEST_F(KeystoreTest, UnreadableSaltFailsTheOpenAndOverwritesNothing) {
  {
    auto ks = keystore::open(folder_);
    keystore::put(*ks, "keep", bytes("precious"));
  }
  std::string salt = base::read_file(folder_ / "salt.bin");
  // A salt that exists but cannot be read (here: a folder in its place) must not be replaced.
  fs::rename(folder_ / "salt.bin", root_ / "salt.saved");
  // A folder exists under the name but cannot be read as a file, which keeps this case apart from
  // a missing salt, where open would make a new one.
  fs::create_directories(folder_ / "salt.bin");
  EXPECT_EQ(message_of([&] { keystore::open(folder_); }),
            "reading " + (folder_ / "salt.bin").string());
  EXPECT_TRUE(fs::is_directory(folder_ / "salt.bin"));
  fs::remove(folder_ / "salt.bin");
  fs::rename(root_ / "salt.saved", folder_ / "salt.bin");
  auto ks = keystore::open(folder_);
  EXPECT_EQ(keystore::get(*ks, "keep"), bytes("precious"));
  EXPECT_EQ(base::read_file(folder_ / "salt.bin"), salt);
}

// A FIFO would hold the reader for ever and a link to /dev/zero would be read without end: the
// salt or a sealed secret standing as one is an error naming the file, and nothing is replaced.
TEST_F(KeystoreTest, SaltOrSecretThatIsNoRegularFileIsAnErrorNamingIt) {
  // Unlike message_of, this takes the whole chain of causes, since "not a regular file" follows
  // the outer "reading" message.
  const auto chain_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return base::chain_text(e);
    }
    return std::string("no error");
  };
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
    fs::remove_all(root_);
    auto ks = keystore::open(folder_);
    const auto stand_in = [&](const fs::path& p) {
      fs::remove(p);
      if (fifo) {
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", p);
      }
    };
    stand_in(folder_ / "token.bin");
    EXPECT_EQ(chain_of([&] { keystore::get(*ks, "token"); }),
              "reading " + (folder_ / "token.bin").string() + ": not a regular file");
    stand_in(folder_ / "salt.bin");
    EXPECT_EQ(chain_of([&] { keystore::open(folder_); }),
              "reading " + (folder_ / "salt.bin").string() + ": not a regular file");
    // symlink_status looks at the link itself, so a regular file written in its place would be
    // noticed.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(folder_ / "salt.bin")));
  }
}

TEST_F(KeystoreTest, EntryNamesCannotLeaveTheFolder) {
  auto ks = keystore::open(folder_);
  for (const char* bad : {"../escape", "a/b", "", ".hidden", "x.bin"}) {
    EXPECT_FALSE(keystore::valid_entry_name(bad)) << bad;
    EXPECT_THROW(keystore::put(*ks, bad, bytes("v")), base::Error) << bad;
    EXPECT_THROW(keystore::get(*ks, bad), base::Error) << bad;
  }
  // With ".bin" added, "../escape" would resolve from root_/keystore to root_/escape.bin, so that
  // is where a stray write would show.
  EXPECT_FALSE(fs::exists(root_ / "escape.bin"));
}

}  // namespace
