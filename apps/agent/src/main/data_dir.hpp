#pragma once
// The agent's data folder: the user's data folder joined with "Vantrel Ruridu".
#include <filesystem>

namespace startup {

inline constexpr const char* kDataFolderName = "Vantrel Ruridu";

// Throws base::Error "no home/data directory" when the user's data folder is unknown. Creates
// nothing.
std::filesystem::path data_dir();

// Creates the folder and its missing parents; the folder itself ends up 0700 (only its owner
// may look inside: the endpoint file holds the session token). Throws base::Error
// "creating " + path around the OS error.
void ensure_dir(const std::filesystem::path& path);

}  // namespace startup
