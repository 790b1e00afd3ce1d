#include "profile/bundle/layout.hpp"

#include <re2/re2.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/read_file.hpp"
#include "record/record.hpp"

namespace profile::bundle::layout {

namespace fs = std::filesystem;

namespace {
constexpr const char* kBundleKinds[] = {"machine", "process", "filament"};
constexpr const char* kUserKinds[] = {"machine", "process", "filament", "extruder"};
}  // namespace

std::expected<std::string, BundleError> read_file(const fs::path& path, std::uint64_t limit) {
  try {
    return base::read_regular_file(path, limit);
  } catch (const std::exception& e) {
    return std::unexpected(BundleError::io(path.string() + ": " + e.what()));
  }
}

std::expected<void, BundleError> write_file(const fs::path& path, std::string_view bytes) {
  try {
    base::write_file_atomic(path, bytes);
  } catch (const std::exception& e) {
    // The write's context alone ("writing ….tmp") would hide why: a full disk, for one.
    return std::unexpected(BundleError::io(base::chain_text(e)));
  }
  return {};
}

BundleError io_error(const fs::path& path, const std::error_code& ec) {
  return BundleError::io(path.string() + ": " + ec.message());
}

bool is_safe_segment(std::string_view name) {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9._+-]{0,63}");
  return RE2::FullMatch(name, re);
}

std::string stamp(const record::DateTime& t) {
  std::string s = t.to_rfc3339(record::DateTime::Fraction::Auto, false);
  for (auto& c : s) {
    if (c == ':') c = '-';
  }
  return s;
}

fs::path staging_dir(const fs::path& root, std::string_view vendor_id, std::string_view version) {
  return root / ".staging" / std::string(vendor_id) / std::string(version);
}

std::expected<requests::IndexMeta, BundleError> read_bundle_index(const fs::path& folder) {
  std::error_code ec;
  fs::path index = folder / "index.json";
  if (!fs::exists(index, ec)) return requests::IndexMeta{};
  auto bytes = read_file(index);
  if (!bytes) return std::unexpected(bytes.error());
  auto meta = record::from_text<requests::IndexMeta>(*bytes);
  if (!meta) return std::unexpected(BundleError::io(meta.error().text()));
  return *meta;
}

std::expected<void, BundleError> install_vendor_files(const fs::path& staging,
                                                      const fs::path& vendor) {
  std::error_code ec;
  fs::create_directories(vendor, ec);
  if (ec) return std::unexpected(io_error(vendor, ec));
  if (fs::exists(staging / "index.json", ec)) {
    fs::copy_file(staging / "index.json", vendor / "index.json",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(io_error(vendor / "index.json", ec));
  }
  for (const char* kind : kBundleKinds) {
    fs::path from = staging / kind;
    if (!fs::is_directory(from, ec)) continue;
    fs::create_directories(vendor / kind, ec);
    if (ec) return std::unexpected(io_error(vendor / kind, ec));
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      if (it->path().filename().empty()) {
        return std::unexpected(BundleError::io("staging entry has no filename"));
      }
      fs::copy_file(it->path(), vendor / kind / it->path().filename(),
                    fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(io_error(it->path(), ec));
    }
    if (ec) return std::unexpected(io_error(from, ec));
  }
  return {};
}

std::expected<void, BundleError> reset_vendor_folder(const fs::path& vendor) {
  std::error_code ec;
  if (fs::exists(vendor, ec)) {
    for (fs::directory_iterator it(vendor, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "extruder") continue;
      fs::remove_all(it->path(), ec);
      if (ec) return std::unexpected(io_error(it->path(), ec));
    }
    if (ec) return std::unexpected(io_error(vendor, ec));
  }
  fs::create_directories(vendor, ec);
  if (ec) return std::unexpected(io_error(vendor, ec));
  return {};
}

std::expected<UserFiles, BundleError> collect_user_files(const fs::path& user) {
  UserFiles files;
  std::error_code ec;
  for (const char* kind : kUserKinds) {
    fs::path folder = user / kind;
    if (!fs::is_directory(folder, ec)) continue;
    std::vector<fs::path> paths;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // A temporary file is a write in progress (renamed away at any moment) or a leftover.
      if (base::is_atomic_temp_name(it->path().filename().string())) continue;
      if (it->is_regular_file(ec)) paths.push_back(it->path());
    }
    if (ec) return std::unexpected(io_error(folder, ec));
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      auto bytes = read_file(p);
      if (!bytes) return std::unexpected(bytes.error());
      files.emplace_back(std::string(kind) + "/" + p.filename().string(), std::move(*bytes));
    }
  }
  return files;
}

std::expected<void, BundleError> commit_user_pivot(const fs::path& root, const UserFiles& files,
                                                   std::string_view catalog) {
  std::error_code ec;
  fs::path pivot = root / ("pivot." + stamp(record::DateTime::now()));
  fs::path next = root / "user.next";
  fs::remove_all(next, ec);
  if (ec) return std::unexpected(io_error(next, ec));
  fs::create_directories(next, ec);
  if (ec) return std::unexpected(io_error(next, ec));
  for (const auto& [name, bytes] : files) {
    fs::path target = next / name;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_error(target.parent_path(), ec));
    if (auto w = write_file(target, bytes); !w) return w;
  }
  if (auto w = write_file(root / "settings_schema.next.json", catalog); !w) return w;
  fs::create_directories(pivot, ec);
  if (ec) return std::unexpected(io_error(pivot, ec));
  fs::rename(next, pivot / "user-new", ec);
  if (ec) return std::unexpected(io_error(next, ec));
  fs::rename(root / "user", pivot / "user-old", ec);
  if (ec) return std::unexpected(io_error(root / "user", ec));
  fs::rename(pivot / "user-new", root / "user", ec);
  if (ec) return std::unexpected(io_error(pivot / "user-new", ec));
  fs::rename(root / "settings_schema.next.json", root / "settings_schema.json", ec);
  if (ec) return std::unexpected(io_error(root / "settings_schema.next.json", ec));
  fs::remove_all(pivot, ec);
  if (ec) return std::unexpected(io_error(pivot, ec));
  return {};
}

}  // namespace profile::bundle::layout
