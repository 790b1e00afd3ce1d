// libFuzzer target: the names a download takes from its link. The first byte picks the model
// file's extension, the rest is the link as pasted (or a stem text). Every stored name is one
// file name whatever the link: valid UTF-8 within 255 characters and 255 bytes, no separator or
// NUL, never "." or ".."; a label is never empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assistant/download/names.hpp"
#include "base/utf8.hpp"
#include "http/link.hpp"

namespace {

void check_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      base::count_code_points(name) > 255 || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || !base::is_valid_utf8(name)) {
    std::abort();
  }
}

void check_label(const std::string& label) {
  if (label.empty() || base::count_code_points(label) > 255 || !base::is_valid_utf8(label))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kExtensions[] = {"stl", "3mf", "obj", "step"};
  const std::string_view extension = kExtensions[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace d = assistant::download;

  check_file_name(d::stored_file_name(text, extension));
  check_label(d::clean_name(text, 255));
  (void)d::lossy_text(text);

  const auto url = http::parse_link(text);
  if (!url) return 0;
  const boost::urls::url_view view = *url;
  check_label(d::link_label(view));
  check_file_name(d::stored_file_name(d::file_stem(view), extension));
  (void)d::naming_url(view, view);
  (void)d::has_extension(view, extension);
  return 0;
}
