#pragma once
// Extracts the model entries (STL, STEP, 3MF) of a ZIP archive into a folder named by the
// archive's SHA-256 under a destination folder, under limits on entries, sizes and compression
// ratio. The folder appears whole or not at all, and nothing is ever written outside it: names
// with "..", roots, drive letters, links and Mac resource entries are passed over.

#include <filesystem>
#include <vector>

#include "model_intake/intake.hpp"

namespace model_intake::archive {

// The written files, sorted by path; an empty list (and nothing created) when the archive holds
// no model entry.
IntakeResult<std::vector<std::filesystem::path>> extract_zip(const std::filesystem::path& zip_path,
                                                             const std::filesystem::path& dest,
                                                             const ArchiveLimits& limits);
IntakeResult<std::vector<std::filesystem::path>> extract_zip(const OpenedFile& zip,
                                                             const std::filesystem::path& dest,
                                                             const ArchiveLimits& limits);

}  // namespace model_intake::archive
