/*
 * Tells a download's kind from its leading bytes and total size by trying rules in a fixed order.
 * A zip signature comes first, and zip_names then reads up to two entry names to tell ThreeMf from
 * a plain Zip. Otherwise text_start skips a byte order mark and white space for the web page, STEP
 * and text STL rules, while the binary STL rule counts from the head's true first byte. What
 * matches no rule is not_a_model.
 */
#include "assistant/download/sniff.hpp"

#include <limits>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace assistant::download {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view text_start(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with(kBom)) bytes.remove_prefix(3);
  while (!bytes.empty() && ascii_space(bytes.front())) bytes.remove_prefix(1);
  return bytes;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool contains_nocase(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (base::ascii_iequals(s.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The caller must have checked that four bytes exist from this position. Going through unsigned
// char keeps bytes from 0x80 up from being sign-extended into the higher ones.
std::uint32_t le32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

std::uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    static_cast<unsigned char>(s[at + 1]) << 8);
}

constexpr std::string_view kZipSignature = "PK\x03\x04";

// Up to two entry names from the local headers in the head.
std::vector<std::string> zip_names(std::string_view head) {
  std::vector<std::string> names;
  std::uint64_t offset = 0;
  while (names.size() < 2) {
    // An entry's content may reach past the head; testing that first keeps the subtraction from
    // wrapping around.
    if (offset > head.size() || head.size() - offset < 30) break;
    if (head.substr(offset, 4) != kZipSignature) break;
    const std::uint16_t flags = le16(head, offset + 6);
    const std::uint32_t compressed = le32(head, offset + 18);
    const std::uint16_t name_len = le16(head, offset + 26);
    const std::uint16_t extra_len = le16(head, offset + 28);
    const std::uint64_t name_end = offset + 30 + name_len;
    if (name_end > head.size()) break;
    names.push_back(base::utf8_lossy(head.substr(offset + 30, name_len)));
    // The name is already kept, but this header does not give the real size, so the next header
    // cannot be located.
    if (compressed == 0xFFFFFFFFu || (flags & 0x8) != 0) break;
    offset = name_end + extra_len + compressed;  // at most about 2^32 + 2^17: no overflow
  }
  return names;
}

}  // namespace

bool looks_like_html(std::string_view bytes) {
  const std::string_view text = text_start(bytes);
  if (text.size() >= 9 && starts_with_nocase(text, "<!doctype")) return true;
  return text.size() >= 5 && starts_with_nocase(text, "<html");
}

namespace sniff {

std::expected<DownloadKind, LinkError> sniff_kind(std::string_view head, std::uint64_t total) {
  if (head.size() >= 4 && head.starts_with(kZipSignature)) {
    for (const auto& name : zip_names(head)) {
      if (name == "3D/3dmodel.model" || name == "[Content_Types].xml") return DownloadKind::ThreeMf;
    }
    return DownloadKind::Zip;
  }
  const std::string_view text = text_start(head);
  if (looks_like_html(head)) return std::unexpected(LinkError::not_a_model());
  if (text.size() >= 12 && text.starts_with("ISO-10303-21")) return DownloadKind::Step;
  // Must come before the text rule, since a binary header may begin with "solid" too. The count is
  // widened so that 50 times it cannot overflow.
  if (head.size() >= 84 && total == 84 + 50 * static_cast<std::uint64_t>(le32(head, 80))) {
    return DownloadKind::Stl;
  }
  if (text.size() >= 5 && starts_with_nocase(text, "solid")) {
    // Prose can also open with "solid", so a second STL word must appear in the head.
    if (contains_nocase(text, "facet") || contains_nocase(text, "endsolid")) {
      return DownloadKind::Stl;
    }
    return std::unexpected(LinkError::not_a_model());
  }
  return std::unexpected(LinkError::not_a_model());
}

}  // namespace sniff
}  // namespace assistant::download
