/*
 * Wraps libzip in two move-only handles. ZipArchive::open_fd turns a descriptor into an archive,
 * whose entries are then looked up by index or exact name, and open hands out a ZipFile that is
 * read piece by piece. Each handle owns its libzip object through its Impl, whose destructor
 * releases it. A ZipFile does not keep its archive alive, so finish reading before the archive
 * goes. After a move the source handle is empty and may only be assigned to or destroyed.
 */
#include "zip_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <zip.h>

namespace model_intake {
namespace {

// Keeps system failures apart from format failures: io is set only for the former. The text is
// copied, so the result outlives the libzip error it came from.
ZipError from_zip_error(zip_error_t* ze) {
  ZipError e;
  if (zip_error_system_type(ze) == ZIP_ET_SYS) {
    e.io = std::error_code(zip_error_code_system(ze), std::generic_category());
    e.message = e.io->message();
  } else {
    e.message = zip_error_strerror(ze);
  }
  return e;
}

}  // namespace

struct ZipFile::Impl {
  zip_file_t* file = nullptr;
  uint64_t declared = 0;
  bool check_size = false;
  // Running total of bytes returned by read, compared with declared while check_size is set.
  uint64_t seen = 0;
  ~Impl() {
    if (file) zip_fclose(file);
  }
};

ZipFile::ZipFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipFile::ZipFile(ZipFile&&) noexcept = default;
ZipFile& ZipFile::operator=(ZipFile&&) noexcept = default;
ZipFile::~ZipFile() = default;

// libzip compares the CRC-32 when an inflated entry runs out, so a caller must read on until 0 or
// an error before relying on the data.
std::expected<size_t, ZipError> ZipFile::read(char* out, size_t n) {
  {
    const zip_int64_t r = zip_fread(impl_->file, out, n);
    if (r < 0) {
      return std::unexpected(from_zip_error(zip_file_get_error(impl_->file)));
    }
    impl_->seen += static_cast<uint64_t>(r);
    // With 10 bytes declared and two reads of 8, the total of 16 fails on the second read. The
    // surplus is already in out by then, so the caller must drop it.
    if (impl_->check_size && impl_->seen > impl_->declared) {
      return std::unexpected(
          ZipError{std::nullopt, "entry holds more data than its declared size"});
    }
    return static_cast<size_t>(r);
  }
}

struct ZipArchive::Impl {
  zip_t* archive = nullptr;
  // Discarding closes the archive without writing anything back.
  ~Impl() {
    if (archive) zip_discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, ZipError> ZipArchive::open_fd(int fd) {
  const auto sys = [](int e) {
    std::error_code ec(e, std::generic_category());
    return std::unexpected(ZipError{ec, ec.message()});
  };
  // A duplicated descriptor shares its file position with the original, so this seek and all later
  // archive reads also move the caller's position.
  if (::lseek(fd, 0, SEEK_SET) < 0) return sys(errno);
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return sys(errno);
  std::FILE* fp = ::fdopen(dup, "rb");
  if (!fp) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(dup);
    return sys(e);
  }
  // Buffering has to be set before the first read on the stream.
  std::setvbuf(fp, nullptr, _IOFBF, 8192);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(fp, 0, -1, &err);
  if (!src) {
    // No source was made, so the stream is still ours to close; this also closes the duplicate.
    std::fclose(fp);
    ZipError e = from_zip_error(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);  // closes fp
    ZipError e = from_zip_error(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  // On success the archive owns the source, and with it the stream, so only the error object is
  // left to release.
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->archive = za;
  return ZipArchive(std::move(impl));
}

uint64_t ZipArchive::size() const {
  const zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

std::string ZipArchive::raw_name(uint64_t index) const {
  const char* name = zip_get_name(impl_->archive, index, ZIP_FL_ENC_RAW);
  return name ? std::string(name) : std::string();
}

std::optional<uint64_t> ZipArchive::locate_exact(std::string_view name) const {
  // c_str() would end at the NUL, so "a\0b" would wrongly find an entry named "a".
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const zip_int64_t i = zip_name_locate(impl_->archive, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) return std::nullopt;
  return static_cast<uint64_t>(i);
}

std::expected<ZipEntryInfo, ZipError> ZipArchive::info(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_RAW, &st) != 0) {
    return std::unexpected(from_zip_error(zip_get_error(impl_->archive)));
  }
  // A size the archive does not supply stays 0, so 0 can mean empty or unknown.
  ZipEntryInfo info;
  if (st.valid & ZIP_STAT_COMP_SIZE) info.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(impl_->archive, index, 0, &opsys, &attr) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    // The upper 16 bits hold the Unix mode: 0xA1FF0000 gives 0xA1FF. Entries made on other systems
    // leave unix_mode unset.
    info.unix_mode = attr >> 16;
  }
  return info;
}

std::expected<ZipFile, ZipError> ZipArchive::open(uint64_t index, bool raw) const {
  zip_stat_t st;
  zip_stat_init(&st);
  const bool have_stat = zip_stat_index(impl_->archive, index, 0, &st) == 0;
  zip_file_t* f = zip_fopen_index(impl_->archive, index, raw ? ZIP_FL_COMPRESSED : 0);
  if (!f) return std::unexpected(from_zip_error(zip_get_error(impl_->archive)));
  auto impl = std::make_unique<ZipFile::Impl>();
  impl->file = f;
  // A raw entry yields its compressed bytes, which cannot be measured against the uncompressed
  // size, so the check is for inflated reads only.
  if (!raw && have_stat && (st.valid & ZIP_STAT_SIZE)) {
    impl->declared = st.size;
    impl->check_size = true;
  }
  return ZipFile(std::move(impl));
}

}  // namespace model_intake
