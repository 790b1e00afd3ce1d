#include "profile/bundle/content_archive.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace profile::bundle {
namespace {

void put(std::string& header, std::size_t offset, std::string_view text) {
  std::memcpy(header.data() + offset, text.data(), text.size());
}

// Splits a name longer than the name field at a '/' into prefix (<= 155) and rest (<= 100).
std::expected<std::pair<std::string, std::string>, BundleError> split_name(
    const std::string& name) {
  if (name.size() <= 100) return std::pair{std::string(), name};
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] != '/') continue;
    std::size_t rest = name.size() - i - 1;
    if (rest > 100) break;
    if (i <= 155 && rest > 0) return std::pair{name.substr(0, i), name.substr(i + 1)};
  }
  return std::unexpected(
      BundleError::tarball_invalid(fmt::format("path {}: name too long for a ustar header", name)));
}

}  // namespace

std::expected<std::string, BundleError> write_tar(const std::vector<ArchiveEntry>& entries) {
  std::vector<const ArchiveEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ArchiveEntry* a, const ArchiveEntry* b) { return a->name < b->name; });
  std::string out;
  for (const auto* e : sorted) {
    auto split = split_name(e->name);
    if (!split) return std::unexpected(split.error());
    std::string header(512, '\0');
    put(header, 0, split->second);
    put(header, 100, "0000644");
    put(header, 108, "0000000");
    put(header, 116, "0000000");
    put(header, 124, fmt::format("{:011o}", e->content.size()));
    put(header, 136, "00000000000");
    header[156] = '0';
    put(header, 257, "ustar");
    put(header, 263, "00");
    put(header, 345, split->first);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
      sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(header[i]);
    }
    put(header, 148, fmt::format("{:07o}", sum));
    header[155] = '\0';
    out += header;
    out += e->content;
    out.append((512 - e->content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace profile::bundle
