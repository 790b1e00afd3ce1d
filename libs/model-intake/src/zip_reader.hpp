#pragma once
// The ZIP reader behind the archive extraction and the 3MF package: the central directory by
// index, entries opened raw (local header only) or inflated with their CRC-32 and declared size
// checked. Hides libzip from the rest of the library.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace model_intake {

struct ZipError {
  std::optional<std::error_code> io;  // set when the failure was the system's
  std::string message;                // the reader's text (the system text for an I/O failure)
};

struct ZipEntryInfo {
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  std::optional<uint32_t> unix_mode;
};

class ZipFile {
 public:
  ZipFile(ZipFile&&) noexcept;
  ZipFile& operator=(ZipFile&&) noexcept;
  ~ZipFile();
  // Up to `n` bytes, 0 at the end of the entry.
  std::expected<size_t, ZipError> read(char* out, size_t n);

 private:
  friend class ZipArchive;
  struct Impl;
  explicit ZipFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ZipArchive {
 public:
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Moves to the start of the open file and reads its central directory. The descriptor is
  // duplicated; the caller keeps its own.
  static std::expected<ZipArchive, ZipError> open_fd(int fd);

  uint64_t size() const;
  // The entry's name bytes as stored.
  std::string raw_name(uint64_t index) const;
  std::optional<uint64_t> locate_exact(std::string_view name) const;
  std::expected<ZipEntryInfo, ZipError> info(uint64_t index) const;
  // Raw opening reads the local header only; otherwise the data is inflated and checked.
  std::expected<ZipFile, ZipError> open(uint64_t index, bool raw = false) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace model_intake
