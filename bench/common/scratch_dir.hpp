#pragma once
// The benchmark's own folder in the system temporary folder: made on first use, removed with
// everything in it when the program ends (a static's destructor).
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace bench {

inline const std::filesystem::path& scratch_dir(std::string_view prefix) {
  struct Folder {
    std::filesystem::path path;
    explicit Folder(std::string_view prefix) {
      std::string tmpl =
          (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
      if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::filesystem::filesystem_error("mkdtemp", tmpl,
                                                std::error_code(errno, std::generic_category()));
      path = tmpl;
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder(prefix);
  return folder.path;
}

}  // namespace bench
