#pragma once
// Where per-user application data lives: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share (home from $HOME, else the password database). Nothing when neither is known.
#include <filesystem>
#include <optional>

namespace platform {

std::optional<std::filesystem::path> user_data_folder();

}  // namespace platform
