#pragma once
// A stand-in for the desktop's browser opener: an xdg-open in `dir`/bin that appends the URL it
// is given to a file in `dir`, one a line, and succeeds. An agent whose PATH is path() opens its
// URLs there.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace support {

struct RecordingBrowser {
  explicit RecordingBrowser(const std::filesystem::path& dir,
                            std::string_view record_name = "opened.txt")
      : bin(dir / "bin"), opened(dir / record_name) {
    std::filesystem::create_directories(bin);
    {
      std::ofstream out(bin / "xdg-open");
      out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  }

  // The recorder's folder first, then this process's PATH.
  std::string path() const {
    const char* path = std::getenv("PATH");
    return bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  }

  std::filesystem::path bin;     // holds xdg-open
  std::filesystem::path opened;  // the URLs opened so far
};

}  // namespace support
