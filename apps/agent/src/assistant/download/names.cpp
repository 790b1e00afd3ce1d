/*
 * Derives file names and labels from URLs and makes them fit to store and show. last_segment takes
 * the decoded name out of a URL, clean_name replaces characters and trims to a length, and
 * safe_stem also keeps clear of Windows device names. stored_file_name builds on these for the
 * file on disk, link_label for what the user sees. Text from a URL can hold any bytes, so it
 * should pass through clean_name or safe_stem before it becomes part of a path.
 */
#include "assistant/download/names.hpp"

#include <vector>

#include <boost/url/pct_string_view.hpp>
#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "model_intake/intake.hpp"

namespace assistant::download {

namespace {

bool allowed_in_name(char32_t c) {
  if (c == U' ' || c == U'(' || c == U')' || c == U'-' || c == U'.' || c == U'_') return true;
  if (c < 0x80) {
    // Setting bit 0x20 folds capitals onto small letters, so one range test covers both cases.
    return (c >= U'0' && c <= U'9') || ((c | 0x20) >= U'a' && (c | 0x20) <= U'z');
  }
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool dot_or_space(std::string_view piece) { return piece == "." || piece == " "; }

// Expects capitals, which safe_stem supplies. The superscript digits 1 to 3 count as port numbers
// too.
bool is_device_name(std::string_view head) {
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  if (!head.starts_with("COM") && !head.starts_with("LPT")) return false;
  const std::string_view rest = head.substr(3);
  if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

std::optional<model_intake::ModelKind> kind_of_name(const std::string& name) {
  return model_intake::ModelKind::from_path(std::filesystem::path(name));
}

}  // namespace

std::string lossy_text(std::string_view bytes) { return base::utf8_lossy(bytes); }

std::optional<std::string> last_segment(boost::urls::url_view url) {
  const std::string_view path = url.encoded_path();
  if (!path.starts_with('/')) return std::nullopt;
  std::size_t end = path.size();
  // Walks back over empty segments: "/a/b//" gives "b", and "/" gives nothing.
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) {
      const std::string_view encoded = path.substr(begin, end - begin);
      // The path is split before decoding, so an escaped slash stays inside its segment: "a%2Fb"
      // becomes the single name "a/b", and clean_name later turns it into "a_b". A segment with
      // broken escapes is used as it stands.
      auto pct = boost::urls::make_pct_string_view(encoded);
      std::string decoded = pct ? pct->decode() : std::string(encoded);
      return base::utf8_lossy(decoded);
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return std::nullopt;
}

std::string clean_name(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  // One piece per character: its own bytes when allowed, else "_" (invalid UTF-8 included).
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = base::next_code_point(text, i);
    pieces.push_back(allowed_in_name(c) ? text.substr(at, i - at) : std::string_view("_"));
  }
  std::size_t begin = 0, end = pieces.size();
  while (begin < end && dot_or_space(pieces[begin])) ++begin;
  while (end > begin && dot_or_space(pieces[end - 1])) --end;
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = begin; i < end && count < max_chars; ++i, ++count) {
    // Pieces are whole characters, so stopping here never cuts a UTF-8 sequence in half.
    if (out.size() + pieces[i].size() > max_bytes) break;
    out += pieces[i];
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // Also reached when a limit is 0 or the text held only dots and spaces, so callers always get a
  // usable name.
  if (out.empty()) return "model";
  return out;
}

std::string link_label(boost::urls::url_view url) {
  std::string text;
  if (auto segment = last_segment(url)) {
    text = std::move(*segment);
  } else if (url.has_authority()) {
    text = std::string(url.host());
  }
  return clean_name(text, 255);
}

// Prefers the address that finally answered, but only if its last segment is a model name. A link
// /r/one redirected to /files/part.stl is named after part.stl; a target without such a name
// leaves the link's own.
boost::urls::url_view naming_url(boost::urls::url_view requested, boost::urls::url_view response) {
  if (auto segment = last_segment(response); segment && kind_of_name(*segment)) return response;
  return requested;
}

bool has_extension(boost::urls::url_view url, std::string_view extension) {
  auto segment = last_segment(url);
  if (!segment) return false;
  const auto dot = segment->rfind('.');
  // A leading dot does not start an extension, so ".stl" has none.
  if (dot == std::string::npos || dot == 0) return false;
  return base::ascii_iequals(std::string_view(*segment).substr(dot + 1), extension);
}

std::string file_stem(boost::urls::url_view url) {
  std::string segment = last_segment(url).value_or("");
  // Cuts the extension only from model names: "part.stl" gives "part", while "part.v2" is kept
  // whole.
  if (!kind_of_name(segment)) return segment;
  return segment.substr(0, segment.rfind('.'));
}

// Cleans to one character and one byte less than allowed, leaving room for the "_" that a device
// name gets. "con.v2" splits into "con" and ".v2", tests as "CON" and becomes "con_.v2".
std::string safe_stem(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  std::string cleaned =
      clean_name(text, max_chars == 0 ? 0 : max_chars - 1, max_bytes == 0 ? 0 : max_bytes - 1);
  const auto dot = cleaned.find('.');
  const std::string head = cleaned.substr(0, dot);
  const std::string tail = dot == std::string::npos ? std::string() : cleaned.substr(dot);
  std::string test = head;
  while (!test.empty() && (test.back() == ' ' || test.back() == '\t' || test.back() == '\n' ||
                           test.back() == '\r' || test.back() == '\f' || test.back() == '\v')) {
    test.pop_back();
  }
  for (auto& c : test) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (is_device_name(test)) return head + "_" + tail;
  return cleaned;
}

std::string stored_file_name(std::string_view stem_text, std::string_view extension) {
  // Keeps the whole name within 255 bytes, a common file name limit: for "stl" the stem gets 251,
  // plus the dot and 3. The extension must not be longer than 254 bytes, or the subtraction wraps.
  const std::size_t room = 254 - extension.size();
  return safe_stem(stem_text, room, room) + "." + std::string(extension);
}

// Shows a path relative to root behind a given name: with name "downloads", root /a/b and path
// /a/b/c/d the result is "downloads/c/d". Whole components are compared, so /a/bc is not below
// /a/b; a path outside the root is shown with all its components.
std::string display_path(std::string_view name, const std::filesystem::path& root,
                         const std::filesystem::path& path) {
  auto p = path.begin();
  bool below = true;
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) {
      below = false;
      break;
    }
    ++p;
  }
  std::vector<std::string> parts;
  for (auto it = below ? p : path.begin(); it != path.end(); ++it) {
    if (it->empty() || *it == "/") continue;
    parts.push_back(lossy_text(it->native()));
  }
  std::string out(name);
  out += '/';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace assistant::download
