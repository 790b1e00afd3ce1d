#include "core/prefs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/atomic_file.hpp"
#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "record/record.hpp"

namespace prefs {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Four short members take under 200 bytes; anything near this is not a preferences file.
constexpr std::uint64_t kPrefsFileLimit = 4ull << 20;

constexpr std::string_view kLevels[] = {"off", "anonymous", "frames", "geometry"};

constexpr std::string_view kKeys[] = {"telemetry_opt_in", "language", "error_reporting_disabled",
                                      "error_notice_shown"};

}  // namespace

std::string_view to_text(OptInLevel level) { return kLevels[static_cast<int>(level)]; }

std::optional<OptInLevel> opt_in_level_from_text(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (kLevels[i] == text) return static_cast<OptInLevel>(i);
  }
  return std::nullopt;
}

std::string serialize(const Prefs& p) {
  std::string out;
  out.reserve(128);
  out += "{\n  \"telemetry_opt_in\": ";
  base::append_json_string(out, to_text(p.telemetry_opt_in));
  out += ",\n  \"language\": ";
  if (p.language) {
    base::append_json_string(out, *p.language);
  } else {
    out += "null";
  }
  out += ",\n  \"error_reporting_disabled\": ";
  out += p.error_reporting_disabled ? "true" : "false";
  out += ",\n  \"error_notice_shown\": ";
  out += p.error_notice_shown ? "true" : "false";
  out += "\n}";
  return out;
}

const record::EnumShape& record_enum(OptInLevel) {
  static const record::EnumShape shape{"OptInLevel", {"off", "anonymous", "frames", "geometry"}};
  return shape;
}

const record::Shape& Prefs::record_shape() {
  using R = Prefs;
  static const auto shape = record::Shape::record<R>(
      "Prefs", {
                   record::field(kKeys[0], &R::telemetry_opt_in, record::defaulted),
                   record::field(kKeys[1], &R::language),
                   record::field(kKeys[2], &R::error_reporting_disabled, record::defaulted),
                   record::field(kKeys[3], &R::error_notice_shown, record::defaulted),
               });
  return shape;
}

std::expected<Prefs, std::string> parse(std::string_view text) {
  auto read = record::from_text<Prefs>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

void save(const fs::path& path, const Prefs& p) {
  base::write_file_atomic(path, serialize(p),
                          {.temp_extension = "json.tmp",
                           .mode = 0600,
                           .create_parent = true,
                           .creating_context = "creating ",
                           .write_context = "writing ",
                           .rename_context = "renaming to "});
}

struct PrefsStore::Shared {
  fs::path path;
  mutable std::shared_mutex lock;  // the record: held for a change and a copy, never for I/O
  Prefs prefs;
  std::mutex save_lock;            // one save at a time, so the last change is the last written
  std::uint64_t change_count = 0;  // under `lock`
  std::uint64_t saved_change = 0;  // under `save_lock`
  bool keep_existing_file_aside = false;  // under `save_lock`
};

PrefsStore::PrefsStore(fs::path path, Prefs initial, bool keep_existing_file_aside)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->prefs = std::move(initial);
  shared_->keep_existing_file_aside = keep_existing_file_aside;
}

const fs::path& PrefsStore::path() const { return shared_->path; }

Prefs PrefsStore::snapshot() const {
  std::shared_lock lock(shared_->lock);
  return shared_->prefs;
}

void PrefsStore::update_and_save(const std::function<void(Prefs&)>& change) {
  Shared& s = *shared_;
  std::lock_guard save_lock(s.save_lock);
  Prefs copy;
  std::uint64_t this_change;
  {
    std::unique_lock lock(s.lock);
    change(s.prefs);
    copy = s.prefs;
    this_change = ++s.change_count;
  }
  if (this_change <= s.saved_change) return;  // a later copy is already on disk
  if (s.keep_existing_file_aside) {
    // The file on disk did not parse when the agent started: keep it for the user instead of
    // overwriting it with what the agent made of it.
    auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    fs::path aside = s.path;
    aside += fmt::format(".unreadable-{}", stamp);
    std::error_code ec;
    fs::rename(s.path, aside, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw base::system_error("keeping the unreadable " + s.path.string() + " aside", ec);
    }
    if (!ec) {
      base::log::warn("unreadable prefs file kept aside", {{"path", aside.string()}});
    }
    s.keep_existing_file_aside = false;
  }
  save(s.path, copy);
  s.saved_change = this_change;
}

void PrefsStore::set_language_and_save(std::string language) {
  update_and_save([&](Prefs& p) { p.language = std::move(language); });
}

void PrefsStore::set_byte_pref_and_save(OptInLevel level) {
  update_and_save([&](Prefs& p) { p.telemetry_opt_in = level; });
}

void PrefsStore::set_error_reporting_and_save(bool enabled) {
  update_and_save([&](Prefs& p) { p.error_reporting_disabled = !enabled; });
}

PrefsStore load(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PrefsStore(path, Prefs{});
  std::string text;
  try {
    text = base::read_regular_file(path, kPrefsFileLimit);
  } catch (const std::system_error& e) {
    // A FIFO or a device in its place, or a file far larger than preferences can be, is no
    // preferences file: the start goes on with the defaults, as with one that does not parse.
    if (e.code() == base::not_a_regular_file() || e.code() == std::errc::file_too_large) {
      base::log::warn("prefs file unreadable; using defaults",
                      {{"e", path.string() + ": " + e.code().message()}, {"path", path.string()}});
      return PrefsStore(path, Prefs{}, /*keep_existing_file_aside=*/true);
    }
    base::throw_with_context("reading " + path.string());
  }
  auto parsed = parse(text);
  if (!parsed) {
    base::log::warn("prefs file unreadable; using defaults",
                    {{"e", parsed.error()}, {"path", path.string()}});
    return PrefsStore(path, Prefs{}, /*keep_existing_file_aside=*/true);
  }
  return PrefsStore(path, std::move(*parsed));
}

}  // namespace prefs
