#include "core/prefs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"

namespace prefs {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLevels[] = {"off", "anonymous", "frames", "geometry"};

std::string type_phrase(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

struct Duplicate {
  std::string key;
};

// The level's name, or an object whose one member names it and holds null.
std::string read_level(const json& v, Prefs& out) {
  std::string text;
  if (v.is_object()) {
    if (v.size() != 1) return "invalid value: map, expected map with a single key";
    if (!v.begin().value().is_null()) {
      return "invalid type: " + type_phrase(v.begin().value()) + ", expected unit";
    }
    text = v.begin().key();
  } else if (v.is_string()) {
    text = v.get<std::string>();
  } else {
    return "invalid type: " + type_phrase(v) + ", expected a string";
  }
  auto level = opt_in_level_from_text(text);
  if (!level) {
    return fmt::format(
        "unknown variant `{}`, expected one of `off`, `anonymous`, `frames`, `geometry`", text);
  }
  out.telemetry_opt_in = *level;
  return {};
}

std::string read_language(const json& v, Prefs& out) {
  if (v.is_null()) {
    out.language.reset();
    return {};
  }
  if (!v.is_string()) return "invalid type: " + type_phrase(v) + ", expected a string";
  out.language = v.get<std::string>();
  return {};
}

std::string read_flag(const json& v, bool& out) {
  if (!v.is_boolean()) return "invalid type: " + type_phrase(v) + ", expected a boolean";
  out = v.get<bool>();
  return {};
}

std::string read_member(std::size_t index, const json& v, Prefs& out) {
  switch (index) {
    case 0: return read_level(v, out);
    case 1: return read_language(v, out);
    case 2: return read_flag(v, out.error_reporting_disabled);
    default: return read_flag(v, out.error_notice_shown);
  }
}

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

std::expected<Prefs, std::string> parse(std::string_view text) {
  json value;
  try {
    // Keys of the record given twice make the file unreadable; nested values are not records.
    std::vector<std::vector<std::string>> seen;
    value = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) seen.emplace_back();
      if (event == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
      if (event == json::parse_event_t::key && depth == 1 && !seen.empty()) {
        auto key = parsed.get<std::string>();
        auto& keys = seen.back();
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) throw Duplicate{key};
        keys.push_back(key);
      }
      return true;
    });
  } catch (const Duplicate& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const json::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  Prefs out;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < 4; ++i) {
        if (key != kKeys[i]) continue;
        if (auto err = read_member(i, member, out); !err.empty()) return std::unexpected(err);
      }
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() > 4) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct Prefs with 4 elements", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto err = read_member(i, value[i], out); !err.empty()) return std::unexpected(err);
    }
    return out;
  }
  return std::unexpected("invalid type: " + type_phrase(value) + ", expected struct Prefs");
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
  update_and_save([&](Prefs& p) {
    p.error_reporting_disabled = !enabled;
  });
}

PrefsStore load(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PrefsStore(path, Prefs{});
  std::string text;
  try {
    text = base::read_file(path);
  } catch (...) {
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
