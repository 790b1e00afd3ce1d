/*
 * Turns the journal's answer into a checked grant, and a downloaded encrypted stream into a
 * verified file at the destination. read_grant produces the key, size and digest in the form
 * download_recording takes them; expected_stream_length gives the stream length that belongs to
 * that size. download_recording decrypts through HashingFdWriter into a TempFile, compares size
 * and digest, and then commits. Until a commit succeeds the TempFile still owns the unfinished
 * file, so an early return cleans up through its destructor.
 */
#include "traceability/recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

#include "base/atomic_file.hpp"
#include "base/caller_destination.hpp"
#include "base/caller_files.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "profile/bundle/trust.hpp"
#include "qfm_format/qfm.hpp"
#include "traceability/evidence_files.hpp"

namespace traceability::recording {
namespace {

namespace fs = std::filesystem;

std::string recording_errno_text(int err) { return std::strerror(err); }

// Where the plain bytes go: the temporary file, hashed on the way so that the digest is of
// exactly the bytes written, without reading hundreds of MiB back.
class HashingFdWriter final : public qfm::Writer {
 public:
  explicit HashingFdWriter(int fd) : file_(fd) {}

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    // A hashing failure stops here, before the bytes reach the file, and goes back as the writer's
    // error like a failed write.
    if (!digest_.update(bytes)) {
      return std::unexpected(std::string("hashing failed"));
    }
    return file_.write(bytes);
  }
  std::string hex_digest() { return digest_.finish_hex(); }

 private:
  qfm::FdWriter file_;
  base::Sha256 digest_;
};

}  // namespace

std::uint64_t expected_stream_length(std::uint64_t plain_size) {
  // Rounds up to whole segments, and an empty file still counts as one. For 1048577 bytes:
  // (1048577 + 1048575) / 1048576 = 2 segments, so the stream is 24 + 1048577 + 32 = 1048633
  // bytes.
  const std::uint64_t segments =
      plain_size == 0 ? 1 : (plain_size + kSegmentSize - 1) / kSegmentSize;
  return qfm::kHeaderSize + plain_size + qfm::kTagSize * segments;
}

bool destination_allowed(const fs::path& dest, const fs::path& data_dir) {
  // The extension is compared case by case, so "run.MP4" is refused.
  if (!dest.is_absolute() || dest.extension() != ".mp4") return false;
  std::error_code ec;
  // Only the folder is resolved, since the final name is replaced by a rename and not followed.
  // The weak form accepts folders that do not exist yet, resolving the part that does.
  const fs::path parent = fs::weakly_canonical(dest.parent_path(), ec);
  if (ec) return true;  // an unreadable folder fails later, when the file is made there
  const fs::path data = fs::weakly_canonical(data_dir, ec);
  if (ec || data.empty()) return true;
  return !base::lies_within(parent, data);
}

std::expected<RecordingGrant, std::string> read_grant(const nlohmann::json& answer) {
  // Gives null for an absent member and also for an answer that is not an object, so an array ends
  // as "Missing URL" instead of throwing.
  auto member = [&](const char* name) -> const nlohmann::json* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(name);
    return it == answer.end() ? nullptr : &*it;
  };
  RecordingGrant grant;
  const auto* url = member("url");
  if (url == nullptr || !url->is_string()) return std::unexpected(std::string("Missing URL"));
  grant.url = url->get<std::string>();
  // The parsed view points into grant.url, so that string must stay unchanged while the scheme and
  // host are read.
  auto parsed = boost::urls::parse_absolute_uri(grant.url);
  if (!parsed) return std::unexpected(std::string("Invalid URL"));
  if (!base::ascii_iequals(parsed->scheme(), "https")) {
    return std::unexpected(std::string("Storage requires HTTPS"));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::unexpected(std::string("Invalid URL"));
  }

  const auto* dek = member("dek");
  if (dek == nullptr || !dek->is_string()) return std::unexpected(std::string("Missing key"));
  auto key = profile::bundle::trust::decode_base64(dek->get_ref<const std::string&>());
  if (!key) return std::unexpected(std::string("Invalid key"));
  if (key->size() != grant.key.size()) {
    // The decoded copy is wiped on this path as well as after the memcpy, so no return leaves key
    // bytes in the freed buffer.
    OPENSSL_cleanse(key->data(), key->size());
    return std::unexpected(std::string("Invalid key"));
  }
  std::memcpy(grant.key.data(), key->data(), grant.key.size());
  OPENSSL_cleanse(key->data(), key->size());

  const auto* size = member("plain_size");
  // A non-negative number may be stored as signed when the JSON was built in code, so both kinds
  // are accepted. -1 and 1.5 stop here as "Missing size"; 0 passes and is refused by the range
  // check.
  if (size == nullptr || !(size->is_number_unsigned() ||
                           (size->is_number_integer() && size->get<std::int64_t>() >= 0))) {
    return std::unexpected(std::string("Missing size"));
  }
  grant.plain_size = size->get<std::uint64_t>();
  if (grant.plain_size < 1 || grant.plain_size > kMaxPlainSize) {
    return std::unexpected(std::string("Invalid size"));
  }

  const auto* digest = member("plain_sha256");
  if (digest == nullptr || !digest->is_string())
    return std::unexpected(std::string("Missing hash"));
  // The digest's form is not checked here: a malformed one surfaces as a mismatch in
  // download_recording.
  grant.plain_sha256 = digest->get<std::string>();
  return grant;
}

std::expected<TempFile, std::string> TempFile::create(const fs::path& dir) {
  // The system's temporary folder is shared: a file with no name leaves nothing there if the
  // agent is killed, where the file system allows one.
  if (const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); held >= 0) {
    if (const int fd = base::open_nameless_at(held, 0600); fd >= 0) {
      // The name is chosen now but does not exist in the folder yet; commit gives it to the file
      // just before the rename.
      TempFile out(dir / random_temp_name(), fd, held);
      out.nameless_ = true;
      return out;
    }
    ::close(held);
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = random_temp_name();
    fs::path path = dir / name;
    // O_EXCL makes an existing name fail with EEXIST, which leads to another try with a new name,
    // up to 16 in all. Any other error ends the loop at once.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST)
      return std::unexpected("creating a temporary file: " + recording_errno_text(errno));
  }
  return std::unexpected(std::string("creating a temporary file: no free name"));
}

std::expected<TempFile, std::string> TempFile::create_at(int dir_fd, const fs::path& shown) {
  // A duplicate lets the handle close its folder descriptor without touching the caller's.
  const int held = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return std::unexpected("creating a temporary file: " + recording_errno_text(errno));
  // Beside a caller's destination no start looks for leftovers: the file has no name until it is
  // whole, where the file system allows.
  if (const int fd = base::open_nameless_at(held, 0600); fd >= 0) {
    TempFile out(shown / random_temp_name(), fd, held);
    out.nameless_ = true;
    return out;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = random_temp_name();
    const int fd =
        ::openat(held, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(shown / name, fd, held);
    if (errno != EEXIST) {
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(held);
      return std::unexpected("creating a temporary file: " + recording_errno_text(error));
    }
  }
  ::close(held);
  return std::unexpected(std::string("creating a temporary file: no free name"));
}

// Takes over both descriptors and the name. The source is left with -1 and an empty path, since a
// moved-from path has no guaranteed value and its destructor could otherwise unlink the file now
// owned here.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      nameless_(other.nameless_) {
  other.path_.clear();
}

TempFile::~TempFile() { remove(); }

// Can be called repeatedly, because each resource is marked as gone once released. A nameless file
// needs no unlink: closing its last descriptor frees it. The folder descriptor is closed last, as
// unlinkat needs it.
void TempFile::remove() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty() && !nameless_) {
    if (dir_fd_ >= 0) {
      ::unlinkat(dir_fd_, path_.filename().c_str(), 0);
    } else {
      ::unlink(path_.c_str());
    }
  }
  path_.clear();
  if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
}

// Data is flushed before the file gets its final name, so the name does not appear ahead of the
// contents. On a failure after the temporary name exists, path_ stays set and remove unlinks it.
std::expected<void, std::string> TempFile::commit(const fs::path& target) {
  if (::fsync(fd_) != 0) return std::unexpected("flushing: " + recording_errno_text(errno));
  if (nameless_) {
    // Named here only to be renamed: the name is the handle's to remove if the rename fails.
    if (base::name_nameless_at(fd_, dir_fd_, path_.filename().c_str()) != 0) {
      return std::unexpected("moving into place: " + recording_errno_text(errno));
    }
    nameless_ = false;
  }
  // The descriptor is marked as gone before the result is looked at, so a failed close is not
  // repeated by remove. The result matters because some file systems report write errors only
  // here.
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) return std::unexpected("closing: " + recording_errno_text(errno));
  const int moved = dir_fd_ >= 0
                        ? ::renameat(dir_fd_, path_.filename().c_str(), dir_fd_, target.c_str())
                        : ::rename(path_.c_str(), target.c_str());
  if (moved != 0) return std::unexpected("moving into place: " + recording_errno_text(errno));
  path_.clear();
  if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
  return {};
}

std::expected<nlohmann::json, std::string> download_recording(
    int stream_fd, const std::array<std::uint8_t, 32>& key, std::uint64_t plain_size,
    const std::string& plain_sha256, const base::CallerDestination& dest) {
  // The descriptor may still stand at the end after the stream was written through it.
  if (::lseek(stream_fd, 0, SEEK_SET) != 0) {
    return std::unexpected("reading the stream: " + recording_errno_text(errno));
  }
  // Made in the destination's own folder because a rename cannot cross file systems.
  auto plain = TempFile::create_at(dest.folder_fd(), dest.path().parent_path());
  if (!plain) return std::unexpected(plain.error());

  qfm::FdReader in(stream_fd);
  HashingFdWriter out(plain->fd());
  // The expected length was reckoned with this segment size; a header stating a larger one
  // would size the reader's buffers up to 64 MiB each.
  auto written = qfm::decrypt_stream(key, in, out, kSegmentSize);
  if (!written) return std::unexpected(written.error().text());
  // The digest is compared as exact text, so capitals do not match. The file is still only
  // temporary here, and returning drops it.
  if (*written != plain_size || out.hex_digest() != plain_sha256) {
    return std::unexpected(std::string("Recording hash mismatch"));
  }
  // Only the file name is passed, because commit resolves it against the held folder.
  if (auto moved = plain->commit(dest.path().filename()); !moved) {
    return std::unexpected(moved.error());
  }
  return nlohmann::json{{"path", dest.path().string()}, {"plain_sha256", plain_sha256}};
}

}  // namespace traceability::recording
