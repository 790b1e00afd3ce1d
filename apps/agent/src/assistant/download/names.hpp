#pragma once
// Short names of links and files, shown to the person, and the names downloads are stored under:
// cleaned to letters, digits and " ()-._", never a Windows device name, and short enough that
// stem, dot and extension fit one file name (255 characters and 255 bytes).
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace assistant::download {

// The bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// The last non-empty path segment, percent-decoded; nothing for a path without one.
std::optional<std::string> last_segment(boost::urls::url_view url);
// Never empty ("model" at worst); at most `max_chars` characters and `max_bytes` bytes.
std::string clean_name(std::string_view text, std::size_t max_chars,
                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
std::string link_label(boost::urls::url_view url);
// The response's URL when its last segment names a model file, else the requested one.
boost::urls::url_view naming_url(boost::urls::url_view requested, boost::urls::url_view response);
bool has_extension(boost::urls::url_view url, std::string_view extension);
std::string file_stem(boost::urls::url_view url);
std::string safe_stem(std::string_view text, std::size_t max_chars,
                      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// The stored file name for a stem text and an extension: within 255 characters and 255 bytes.
std::string stored_file_name(std::string_view stem_text, std::string_view extension);
// "<name>/<path below root, joined by '/'>"; the whole path when it is not below the root.
std::string display_path(std::string_view name, const std::filesystem::path& root,
                         const std::filesystem::path& path);

}  // namespace assistant::download
