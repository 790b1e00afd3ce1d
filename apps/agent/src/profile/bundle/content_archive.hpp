#pragma once
// The canonical content archive of a bundle: its members as a ustar archive in which nothing but
// names and bytes varies (sorted by name, mode 0644, owner 0, time 0), so the same members always
// give the same bytes and the same SHA-256, whatever tool packed or unpacked them.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "profile/bundle/error.hpp"

namespace profile::bundle {

struct ArchiveEntry {
  std::string name;     // relative, '/'-separated: "machine/<id>.json"
  std::string content;  // the bytes
};

std::expected<std::string, BundleError> write_tar(const std::vector<ArchiveEntry>& entries);

}  // namespace profile::bundle
