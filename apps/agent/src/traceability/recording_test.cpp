/*
 * Exercises the grant checks, the length formula, the destination rule, the temporary file and the
 * whole decrypting stage against real files in a temporary folder. The RecordingBlockingStage
 * fixture builds one encrypted sample; its run helper writes a stream to a TempFile and passes it
 * to download_recording. Failure cases put an earlier recording at the destination first, then
 * check the reason, the untouched contents and the absence of leftovers. Cases about the held
 * folder open it themselves and change the path before calling run.
 */
#include "traceability/recording.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/caller_destination.hpp"
#include "qfm_encoder.hpp"
#include "support/agent_process.hpp"
#include "support/private_bind.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = traceability::recording;
using nlohmann::json;

// Base64 of the fixture key 0x00..0x1f.
constexpr const char* kSampleDek = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Looks only directly in the folder, so the destination's folder and its parent have to be checked
// separately.
std::vector<std::string> dot_tmp_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tmp")) found.push_back(e.path().string());
  }
  return found;
}

TEST(RecordingGrant, ChecksInOrderAndKeepsTheKey) {
  // The scheme in capitals must pass, since it is compared without regard to case. The digest "ab"
  // passes too, because read_grant asks only for a string.
  const json good{{"url", "HTTPS://storage.example/r/1?sig=x"},
                  {"dek", kSampleDek},
                  {"plain_size", 1048577},
                  {"plain_sha256", "ab"}};
  auto g = rec::read_grant(good);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->key, qfm::testing::sample_key());
  EXPECT_EQ(g->plain_size, 1048577u);

  // Copies the good grant with one member changed; a discarded value means the member is removed.
  auto with = [&](const char* name, json value) {
    json j = good;
    if (value.is_discarded()) {
      j.erase(name);
    } else {
      j[name] = std::move(value);
    }
    return j;
  };
  // One byte too few and one too many, both valid Base64, so it is the length check after decoding
  // that refuses them.
  const std::string dek31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
  const std::string dek33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
  struct Case {
    json grant;
    std::string reason;
  };
  // Each grant breaks one member and leaves the rest good, apart from the array and the case about
  // order. In the stray-bits key the last digit is '9' (61, binary 111101) instead of '8' (60,
  // binary 111100): the two low bits lie beyond the 32 bytes and must be zero.
  const Case cases[] = {
      {json::array(), "Missing URL"},
      {with("url", json::value_t::discarded), "Missing URL"},
      {with("url", 5), "Missing URL"},
      {with("url", "storage.example/r"), "Invalid URL"},
      {with("url", "http://storage.example/r"), "Storage requires HTTPS"},
      {with("url", "https:///r"), "Invalid URL"},
      // The scheme is checked before the key is read.
      {json{{"url", "http://s.example/"}, {"dek", 1}}, "Storage requires HTTPS"},
      {with("dek", json::value_t::discarded), "Missing key"},
      {with("dek", 7), "Missing key"},
      {with("dek", dek31), "Invalid key"},
      {with("dek", dek33), "Invalid key"},
      {with("dek", std::string(kSampleDek).substr(0, 43)), "Invalid key"},           // no '='
      {with("dek", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9="), "Invalid key"},  // stray bits
      {with("plain_size", json::value_t::discarded), "Missing size"},
      {with("plain_size", -1), "Missing size"},
      {with("plain_size", 1.5), "Missing size"},
      {with("plain_size", "1"), "Missing size"},
      {with("plain_size", 0), "Invalid size"},
      {with("plain_size", 536870913), "Invalid size"},
      {with("plain_sha256", json::value_t::discarded), "Missing hash"},
      {with("plain_sha256", 12), "Missing hash"},
  };
  for (const auto& c : cases) {
    auto r = rec::read_grant(c.grant);
    ASSERT_FALSE(r) << c.grant.dump();
    EXPECT_EQ(r.error(), c.reason) << c.grant.dump();
  }
  // Both ends of the size range are accepted: 1 byte and 512 MiB exactly. The cases above refuse 0
  // and 536870913.
  EXPECT_TRUE(rec::read_grant(with("plain_size", 1)));
  EXPECT_TRUE(rec::read_grant(with("plain_size", 536870912)));
}

TEST(RecordingGrant, StreamLengthCountsOneTagPerStartedMiB) {
  EXPECT_EQ(rec::expected_stream_length(1), 24u + 1 + 16);
  // A full MiB is one segment: 24 + 1048576 + 16. One byte more starts a second segment and adds a
  // second tag, so the length grows by 17.
  EXPECT_EQ(rec::expected_stream_length(1048576), 1048616u);
  EXPECT_EQ(rec::expected_stream_length(1048577), 1048633u);
  EXPECT_EQ(rec::expected_stream_length(536870912), 24u + 536870912 + 16 * 512);
}

TEST(RecordingDestination, AbsoluteMp4OutsideTheDataFolder) {
  support::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data / "print-evidence");
  fs::create_directories(tmp.path() / "videos");
  // Gives the data folder a second path, which the check must see through by resolving links.
  fs::create_symlink(data, tmp.path() / "link-to-data");
  struct Case {
    fs::path dest;
    bool allowed;
  };
  // The "not-yet" folder is allowed because it need not exist for the check. "datafile.mp4" shares
  // the data folder's name as a text prefix but lies beside it, so a plain prefix comparison would
  // go wrong. The ".." path leads back into the data folder once resolved.
  const Case cases[] = {
      {tmp.path() / "videos" / "run.mp4", true},
      {tmp.path() / "not-yet" / "run.mp4", true},
      {tmp.path() / "datafile.mp4", true},
      {tmp.path() / "videos" / "run.MP4", false},
      {tmp.path() / "videos" / "run.mp4.txt", false},
      {tmp.path() / "videos" / "run", false},
      {"videos/run.mp4", false},
      {"run.mp4", false},
      {data / "run.mp4", false},
      {data / "print-evidence" / "x" / "run.mp4", false},
      {tmp.path() / "link-to-data" / "run.mp4", false},
      {tmp.path() / "videos" / ".." / "data" / "run.mp4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rec::destination_allowed(c.dest, data), c.allowed) << c.dest;
  }
}

// Shares one sample between the tests: the plain bytes, their encrypted stream and a destination
// in a subfolder, apart from where run puts the downloaded stream.
class RecordingBlockingStage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three full segments and a last one of 100 bytes, so both whole and partial segments are
    // decrypted.
    plain_ = qfm::testing::pattern_bytes(3 * 1048576 + 100);
    stream_ = qfm::testing::encrypt_bytes(qfm::testing::sample_key(),
                                          qfm::testing::sample_options(), plain_);
    dest_ = dir_.path() / "out" / "run.mp4";
    fs::create_directories(dest_.parent_path());
  }

  // `held`: the destination's folder as the call held it (else held now).
  std::expected<json, std::string> run(const std::string& stream, std::uint64_t size,
                                       const std::string& digest,
                                       const base::CallerDestination* held = nullptr) {
    auto file = rec::TempFile::create(dir_.path());
    EXPECT_TRUE(file);
    // Leaves the descriptor at the end of the stream, so download_recording has to rewind it
    // before reading.
    EXPECT_EQ(::write(file->fd(), stream.data(), stream.size()),
              static_cast<ssize_t>(stream.size()));
    if (held)
      return rec::download_recording(file->fd(), qfm::testing::sample_key(), size, digest, *held);
    return rec::download_recording(file->fd(), qfm::testing::sample_key(), size, digest,
                                   base::CallerDestination::open(dest_));
  }

  support::TempDir dir_;
  std::string plain_, stream_;
  fs::path dest_;
};

// Covers the successful path over an existing file: the answer, the contents, the mode and the
// clean-up in both folders.
TEST_F(RecordingBlockingStage, VerifiedFileReplacesTheDestination) {
  { std::ofstream(dest_) << "an earlier recording"; }
  auto r = run(stream_, plain_.size(), qfm::testing::sha256_hex(plain_));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            (json{{"path", dest_.string()}, {"plain_sha256", qfm::testing::sha256_hex(plain_)}}));
  // Compared as a boolean, so a failure does not print megabytes of content.
  EXPECT_TRUE(support::read_text(dest_) == plain_);
  // The mode is that of the temporary file, because the rename puts a new file in place and does
  // not write into the old one.
  EXPECT_EQ(fs::status(dest_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(dot_tmp_files(dest_.parent_path()).empty());
  EXPECT_TRUE(dot_tmp_files(dir_.path()).empty());
}

TEST_F(RecordingBlockingStage, EveryMismatchLeavesTheDestinationAsItWas) {
  const std::string digest = qfm::testing::sha256_hex(plain_);
  // The same digest in capitals: the comparison is by exact text, so it must fail although the
  // bytes are right.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = stream_;
  // Skips the 24-byte header and two full segments with their 16-byte tags, then 7 bytes more:
  // offset 2097215, inside the segment with index 2, which the expected reason names.
  flipped[24 + 2 * (1048576 + 16) + 7] ^= 0x40;
  // Same length but a different ending, and encrypted properly with the right key. Decryption
  // therefore succeeds and only the digest can tell the difference.
  const std::string other_plain = qfm::testing::pattern_bytes(plain_.size() - 1) + "x";
  struct Case {
    std::string name;
    std::string stream;
    std::uint64_t size;
    std::string digest;
    std::string reason;
  };
  const Case cases[] = {
      {"flipped byte", flipped, plain_.size(), digest, "сегмент 2: не прошёл проверку подлинности"},
      {"digest in capitals", stream_, plain_.size(), upper, "Recording hash mismatch"},
      {"size one less", stream_, plain_.size() - 1, digest, "Recording hash mismatch"},
      {"other content, same size",
       qfm::testing::encrypt_bytes(qfm::testing::sample_key(), qfm::testing::sample_options(),
                                   other_plain),
       plain_.size(), digest, "Recording hash mismatch"},
      {"not a stream", "garbage", plain_.size(), digest, "это не файл QFM1"},
  };
  for (const auto& c : cases) {
    {
      // Written anew for each case, so that one case cannot affect the next one's check.
      std::ofstream(dest_) << "an earlier recording";
    }
    auto r = run(c.stream, c.size, c.digest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.reason) << c.name;
    EXPECT_EQ(support::read_text(dest_), "an earlier recording") << c.name;
    EXPECT_TRUE(dot_tmp_files(dest_.parent_path()).empty()) << c.name;
  }
}

// A recording of one segment has the length a grant expects whatever segment size its header
// states, so the header is held to the size that length was reckoned with: a stream of 64 MiB
// segments (or any other size) is refused before the reader sizes its buffers by it.
TEST_F(RecordingBlockingStage, AStreamOfAnotherSegmentSizeIsRefused) {
  // Small enough to fit in one segment under each of the sizes below, so the stream carries a
  // single tag.
  const std::string plain = qfm::testing::pattern_bytes(1000);
  const std::string digest = qfm::testing::sha256_hex(plain);
  struct Case {
    std::uint32_t segment;
    std::string reason;
  };
  // The reader's maximum, one byte over the agreed size, and a size below it that holds the plain
  // bytes exactly: both larger and smaller sizes are refused.
  const Case cases[] = {
      {qfm::kMaxSegmentSize, "недопустимый размер сегмента: 67108864"},
      {(1u << 20) + 1, "недопустимый размер сегмента: 1048577"},
      {1000, "недопустимый размер сегмента: 1000"},
  };
  for (const auto& c : cases) {
    qfm::testing::EncodeOptions options = qfm::testing::sample_options();
    options.segment_size = c.segment;
    const std::string stream =
        qfm::testing::encrypt_bytes(qfm::testing::sample_key(), options, plain);
    // Shows that the length gives nothing away: 24 + 1000 + 16 = 1040 bytes whatever the header
    // states.
    ASSERT_EQ(stream.size(), rec::expected_stream_length(plain.size())) << c.segment;
    { std::ofstream(dest_) << "an earlier recording"; }
    auto r = run(stream, plain.size(), digest);
    ASSERT_FALSE(r) << c.segment;
    EXPECT_EQ(r.error(), c.reason) << c.segment;
    EXPECT_EQ(support::read_text(dest_), "an earlier recording") << c.segment;
    EXPECT_TRUE(dot_tmp_files(dest_.parent_path()).empty()) << c.segment;
  }
  // The same plain bytes with the sample options succeed, so the refusals above come from the
  // segment size and not from the short content.
  auto r = run(qfm::testing::encrypt_bytes(qfm::testing::sample_key(),
                                           qfm::testing::sample_options(), plain),
               plain.size(), digest);
  EXPECT_TRUE(r) << r.error();
}

// The folder held at the call, removed before the recording is written.
TEST_F(RecordingBlockingStage, MissingFolderFailsWithoutLeavingFiles) {
  dest_ = dir_.path() / "gone" / "run.mp4";
  fs::create_directories(dest_.parent_path());
  // Opened before the folder is removed, and passed to run so that it is not opened again. The
  // descriptor stays valid, but no file can be made in a removed folder.
  const auto held = base::CallerDestination::open(dest_);
  fs::remove(dest_.parent_path());
  auto r = run(stream_, plain_.size(), qfm::testing::sha256_hex(plain_), &held);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_TRUE(dot_tmp_files(dir_.path()).empty());
}

// Two handles live side by side in an inner scope, so that their clean-up can be checked once it
// closes.
TEST(RecordingTempFile, ExclusivePrivateAndGoneWithItsHandle) {
  support::TempDir tmp;
  fs::path first;
  {
    auto a = rec::TempFile::create(tmp.path());
    auto b = rec::TempFile::create(tmp.path());
    ASSERT_TRUE(a && b);
    first = a->path();
    EXPECT_NE(a->path(), b->path());
    // ".tmp" is 4 characters and the random part 6.
    EXPECT_EQ(a->path().filename().string().size(), 10u);
    EXPECT_TRUE(a->path().filename().string().starts_with(".tmp"));
    struct stat st {};
    // Asked through the descriptor, because the path may not exist in the folder yet.
    ASSERT_EQ(::fstat(a->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nameless while it is written, where the file system allows: a kill leaves nothing.
    EXPECT_TRUE(dot_tmp_files(tmp.path()).empty());
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(dot_tmp_files(tmp.path()).empty());
  // A missing folder fails at the first attempt, since only a name already taken is tried again.
  EXPECT_FALSE(rec::TempFile::create(tmp.path() / "missing"));
}

}  // namespace

namespace {

// The destination's folder is the one held at the call: a link on the caller's path swapped
// while the stream downloads, even to a second mount point of the agent's data folder, moves
// nothing there; and that mount point itself is refused at the call as the data folder is.
TEST_F(RecordingBlockingStage, WritesIntoTheFolderHeldAtTheCall) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  // Stands where a misdirected rename would land, so an overwrite would show at the end of the
  // test.
  std::ofstream(data / "run.mp4") << "the agent's own";
  support::PrivateBind second(data, dir_.path() / "second");
  // The second mount point cannot be made everywhere; without it the test is skipped, not failed.
  if (!second.refused().empty()) GTEST_SKIP() << second.refused();
  EXPECT_FALSE(rec::destination_allowed(data / "run.mp4", data));
  // The path as written lies outside the data folder, and the mount point is not a link that
  // resolving could follow, so this must be recognised from the opened folder.
  EXPECT_TRUE(base::CallerDestination::open(dir_.path() / "second" / "run.mp4").lies_within(data));

  fs::create_directory_symlink(dest_.parent_path(), dir_.path() / "chosen");
  dest_ = dir_.path() / "chosen" / "run.mp4";
  // Opened while "chosen" still leads to "out". The order matters: the link is swapped only after
  // this, so the descriptor and the path then point to different folders.
  const auto held = base::CallerDestination::open(dest_);
  EXPECT_FALSE(held.lies_within(data));
  fs::remove(dir_.path() / "chosen");
  fs::create_directory_symlink(dir_.path() / "second", dir_.path() / "chosen");
  auto r = run(stream_, plain_.size(), qfm::testing::sha256_hex(plain_), &held);
  ASSERT_TRUE(r) << r.error();
  // The recording is in the folder that was held, although dest_ now leads to the data folder. The
  // next check shows that the file there was not replaced.
  EXPECT_TRUE(support::read_text(dir_.path() / "out" / "run.mp4") == plain_);
  EXPECT_EQ(support::read_text(data / "run.mp4"), "the agent's own");
}

}  // namespace
