#pragma once
// A serial run's recording (a timelapse) saved where the user chose: the pieces the request
// stage and the blocking stage share.
//
// The journal grants a short-lived storage address, the stream's data key and the plain file's
// size and SHA-256. The encrypted stream is downloaded into a private temporary file in the
// system's temporary folder, decrypted into a private temporary file beside the destination,
// checked, and only then renamed over the destination. Both temporary files go whatever happens;
// an earlier file at the destination survives every failure.
//
// Failures carry internal reasons ("Recording hash mismatch", ...) for the caller to drop: the
// user sees one message, and neither the address nor the key is ever logged or shown.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {
class CallerDestination;
}

namespace traceability::recording {

inline constexpr std::uint64_t kMaxPlainSize = 512ull << 20;
inline constexpr std::uint32_t kSegmentSize = 1u << 20;

// 24 + plain_size + 16 per started MiB: the only stream length a grant allows.
std::uint64_t expected_stream_length(std::uint64_t plain_size);

// Absolute, extension exactly ".mp4", and its folder (links resolved) not inside the agent's data
// folder, where a recording could replace the agent's own files.
bool destination_allowed(const std::filesystem::path& dest, const std::filesystem::path& data_dir);

struct RecordingGrant {
  std::string url;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t plain_size = 0;
  std::string plain_sha256;
};

// Reads the journal's answer in a fixed order: url (a string, a URL, https), dek (canonical
// padded standard Base64 of 32 bytes), plain_size (1 to 512 MiB), plain_sha256 (a string).
std::expected<RecordingGrant, std::string> read_grant(const nlohmann::json& answer);

// A file created exclusively (never an existing name or a link) with mode 0600 and a name
// ".tmp" followed by six random letters or digits; removed when the handle goes unless kept.
// Where the file system allows, the file has no name at all until it is committed, so that a
// kill leaves nothing in the shared temporary folder or beside a caller's destination.
class TempFile {
 public:
  static std::expected<TempFile, std::string> create(const std::filesystem::path& dir);
  // The same in the folder open at `dir_fd` (`shown` names it): made, renamed and removed
  // through that descriptor, never through a name that may lead elsewhere by then. The file has
  // no name until it is committed where the file system allows, so a kill leaves nothing there.
  static std::expected<TempFile, std::string> create_at(int dir_fd,
                                                        const std::filesystem::path& shown);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor and renames the file over `target` (for create_at, a name in the held
  // folder); afterwards nothing is removed.
  std::expected<void, std::string> commit(const std::filesystem::path& target);
  // Closes and removes the file now (the destructor would do it later).
  void remove();

 private:
  TempFile(std::filesystem::path path, int fd, int dir_fd = -1)
      : path_(std::move(path)), fd_(fd), dir_fd_(dir_fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  int dir_fd_ = -1;        // the held folder of create_at, its own descriptor
  bool nameless_ = false;  // made by create_at with no name yet: named when committed
};

// The blocking stage: decrypts the downloaded stream (read from its start through `stream_fd`)
// into a temporary file in the destination's folder held since the call, checks the plain size
// and the lower-case hex SHA-256 against the grant, flushes and renames it over the destination's
// name in that folder. Answers {"path", "plain_sha256"}.
std::expected<nlohmann::json, std::string> download_recording(
    int stream_fd, const std::array<std::uint8_t, 32>& key, std::uint64_t plain_size,
    const std::string& plain_sha256, const base::CallerDestination& dest);

}  // namespace traceability::recording
