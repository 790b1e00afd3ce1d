/*
 * Keeps one install id per data folder and hands out session ids, event ids and timestamps.
 * load_or_create_install_id loops over the state on disk: a valid file is returned, a missing one
 * is created, an unreadable one is moved aside, and after a lost race or a repair the loop reads
 * again. Processes share nothing but the folder, so agreement rests on steps that fail when the
 * name exists: a hard link for the id, with exclusive opening as its fallback, and exclusive
 * opening for the lock.
 */
#include "error_outbox/ids.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "record/datetime.hpp"
#include "record/uuid.hpp"

namespace error_outbox::ids {
namespace {

namespace fs = std::filesystem;

inline const base::log::Logger kLog{"vantrel_error_outbox::ids"};

// A held repair lock costs one attempt and a 2 ms sleep each time, so 500 attempts wait at least
// one second before load_or_create_install_id gives up.
constexpr int kMaxAttempts = 500;
// A UUID of 36 characters with a line end.
constexpr std::uint64_t kInstallIdFileLimit = 1ull << 20;
constexpr auto kStaleLock = std::chrono::seconds(30);

enum class ReadOutcome { Valid, Missing, Unreadable };

// `id` is filled only for Valid; the split between Missing and Unreadable decides whether the loop
// creates a file or repairs one.
struct ReadResult {
  ReadOutcome outcome;
  std::string id;
};

// Throws base::Error on read failures other than "does not exist".
ReadResult read_install_id(const fs::path& file) {
  std::string bytes;
  try {
    bytes = base::read_regular_file(file, kInstallIdFileLimit);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return {ReadOutcome::Missing, {}};
    throw base::system_error("reading " + file.string(), e.code());
  }
  if (!base::is_valid_utf8(bytes)) return {ReadOutcome::Unreadable, {}};
  auto uuid = record::Uuid::parse(base::trim_white_space(bytes));
  if (!uuid) return {ReadOutcome::Unreadable, {}};
  return {ReadOutcome::Valid, uuid->to_string()};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Writes all of `text` to a new file; false with errno on failure.
bool write_new_file(const fs::path& path, std::string_view text, bool exclusive, int& err) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    err = errno;
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      err = errno;
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    err = errno;
    return false;
  }
  return true;
}

// One creation attempt: the new id, or nothing when another process published first.
std::optional<std::string> create(const fs::path& dir, const fs::path& file) {
  std::string id = record::Uuid::v4().to_string();
  // A fresh UUID in the name keeps processes creating at once from writing to the same temporary;
  // the id is complete in it before the link makes it visible as install_id.
  fs::path creation = dir / ("install_id." + record::Uuid::v4().to_string() + ".tmp");
  int err = 0;
  if (!write_new_file(creation, id, true, err)) {
    remove_quietly(creation);
    throw base::system_error("writing " + creation.string(), err);
  }
  std::optional<std::string> outcome;
  // The error is held back so that the temporary is removed before it is thrown.
  std::exception_ptr failure;
  if (::link(creation.c_str(), file.c_str()) == 0) {
    outcome = id;
  } else if (errno != EEXIST) {
    // File systems without hard links: exclusive creation publishes the id instead; a reader in
    // between may see a partial file and repair it, which still converges on one id.
    if (write_new_file(file, id, true, err)) {
      outcome = id;
    } else if (err != EEXIST) {
      failure = std::make_exception_ptr(base::system_error("creating " + file.string(), err));
    }
  }
  remove_quietly(creation);
  if (failure) std::rethrow_exception(failure);
  return outcome;
}

bool lock_is_stale(const fs::path& lock) {
  std::error_code ec;
  auto written = fs::last_write_time(lock, ec);
  // A lock that vanished or cannot be examined counts as fresh, so it is not removed here and the
  // caller just tries again.
  if (ec) return false;
  auto age = fs::file_time_type::clock::now() - written;
  return age > kStaleLock;
}

// One repair attempt under the repair lock.
void repair(const fs::path& dir, const fs::path& file) {
  fs::path lock = dir / "install_id.lock";
  int err = 0;
  if (!write_new_file(lock, {}, true, err)) {
    if (err != EEXIST) throw base::system_error("creating " + lock.string(), err);
    if (lock_is_stale(lock)) {
      kLog.warn("install_id: stale repair lock removed");
      remove_quietly(lock);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return;
  }
  struct Release {
    fs::path path;
    ~Release() { remove_quietly(path); }
  } release{lock};
  // The file is read again under the lock because another process may have repaired it since the
  // caller's read; without this a fresh valid id would be moved aside.
  if (read_install_id(file).outcome != ReadOutcome::Unreadable) return;
  fs::path aside = dir / ("install_id.corrupt." + record::Uuid::v4().to_string());
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw base::system_error("moving " + file.string() + " aside", ec);
  kLog.warn("install_id: unreadable id moved aside", {{"aside", aside.string()}});
}

}  // namespace

std::string load_or_create_install_id(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw base::system_error("creating " + data_dir.string(), ec);
  fs::path file = data_dir / "install_id";
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    ReadResult read = read_install_id(file);
    switch (read.outcome) {
      case ReadOutcome::Valid: return read.id;
      case ReadOutcome::Missing:
        if (auto id = create(data_dir, file)) return *id;
        break;
      case ReadOutcome::Unreadable: repair(data_dir, file); break;
    }
  }
  throw base::Error("install_id: no stable id appeared on disk");
}

std::string new_session_id() { return record::Uuid::v4().to_string(); }

// Version 7 UUIDs begin with their time, so the outbox can sort by file name and get the oldest
// first.
std::string new_event_id() { return record::Uuid::v7().to_string(); }

std::string now_rfc3339() {
  return record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Millis, true);
}

}  // namespace error_outbox::ids
