#include "main/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "platform/data_dir.hpp"

namespace startup {

std::filesystem::path data_dir() {
  auto base = platform::user_data_folder();
  if (!base) throw base::Error("no home/data directory");
  return *base / kDataFolderName;
}

void ensure_dir(const std::filesystem::path& path) {
  base::create_directories(path, 0700);
  // A folder left by an older build may be readable by others; the agent's folders are private.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0 &&
      ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    throw base::system_error("creating " + path.string());
  }
}

}  // namespace startup
