#pragma once
// Unpacks a bundle archive (zstd-compressed tar, held in memory) into a staging folder. Only the
// members a bundle may carry are accepted: the index, the settings catalog and the preset files of
// the three kind folders, regular files only; the allow-list of names is also what keeps every
// write inside the destination. Returns the canonical content archive of the accepted members,
// whose SHA-256 is the bundle's content hash. A failure leaves what was written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "profile/bundle/error.hpp"

namespace profile::bundle::extract {

struct ExtractLimits {
  std::uint64_t per_file_cap = 262'144;
  std::uint64_t total_cap = 67'108'864;  // decompressed stream, and the sum of member sizes
};

struct ExtractedBundle {
  std::string content_archive;
  std::map<std::string, std::filesystem::path> files;  // member name -> written file
};

std::expected<ExtractedBundle, BundleError> extract_bundle(std::string_view archive,
                                                           const std::filesystem::path& dest,
                                                           const ExtractLimits& limits = {});

// Whether a member name is one a bundle may carry.
bool allow_listed(std::string_view name);

// The decompressed bytes, or TarballInvalid past `cap`, or Io for a corrupt stream.
std::expected<std::string, BundleError> decompress_zstd(std::string_view in, std::uint64_t cap);

}  // namespace profile::bundle::extract
