// The model-file walk: decides by names and listing attributes alone, never opens a file.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "model_intake/intake.hpp"

namespace model_intake {
namespace fs = std::filesystem;

namespace {

// Closes the directory on every way out of the loop body, early error returns included. unique_ptr
// does not call it for a null pointer, so a failed opendir closes nothing.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

IntakeResult<std::vector<fs::path>> collect_model_files(const fs::path& root,
                                                        const WalkLimits& limits) {
  // Each entry is a directory still to be read, with its level below the root, which is level 0.
  std::vector<std::pair<fs::path, uint64_t>> stack{{root, 0}};
  std::vector<fs::path> found;
  while (!stack.empty()) {
    auto [dir, level] = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) {
      const int e = errno;
      // A subdirectory that may not be read is skipped, but the same error on the root, or another
      // error anywhere, fails the whole walk.
      if (level > 0 && e == EACCES) continue;
      return std::unexpected(IntakeError::io_at(dir, std::error_code(e, std::generic_category())));
    }
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // an older value must be cleared before each call.
      errno = 0;
      const dirent* ent = ::readdir(d.get());
      if (!ent) {
        if (errno != 0) {
          return std::unexpected(
              IntakeError::io_at(dir, std::error_code(errno, std::generic_category())));
        }
        break;
      }
      const std::string_view name = ent->d_name;
      if (name.starts_with('.')) continue;  // hidden names, "." and ".." alike
      unsigned char type = ent->d_type;
      fs::path path = dir / std::string(name);
      // Some file systems report no type. lstat is used because stat would follow a link and hide
      // that it is one.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          return std::unexpected(
              IntakeError::io_at(dir, std::error_code(errno, std::generic_category())));
        }
        type = S_ISLNK(st.st_mode)   ? DT_LNK
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_FIFO;
      }
      if (type == DT_LNK) continue;  // links are never followed nor counted
      if (type == DT_DIR) {
        // With max_depth 1 the root and its direct subdirectories are read; deeper ones are left
        // out without an error.
        if (level < limits.max_depth) stack.emplace_back(std::move(path), level + 1);
        continue;
      }
      // FIFOs, devices and sockets are passed over like links: opening one could wait for ever.
      if (type != DT_REG) continue;
      if (!ModelKind::from_path(path)) continue;
      found.push_back(std::move(path));
      // Exactly max_files files pass; one more fails the walk instead of shortening the list.
      if (found.size() > limits.max_files) {
        return std::unexpected(IntakeError::limit("model files", limits.max_files));
      }
    }
  }
  // Directory order is arbitrary, so sorting gives the same list for the same tree.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace model_intake
