/*
 * Turns raw name bytes into valid UTF-8 file names and writes files by way of a temporary one. The
 * cleaning functions build on one another: sanitize_file_name decodes to code points, cuts,
 * replaces, encodes and trims, while sanitize_component, sanitize_stem and unique_name pass their
 * text through it. UsedNames carries the state between calls, so names that must differ from each
 * other need the same object. write_atomically stands apart: it lends a stdio stream to the
 * caller's step and reports a failure as text, except that an exception thrown by the step passes
 * through unchanged.
 */
#include "model_intake/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "text_internal.hpp"

namespace model_intake::text {
namespace {

// Both limits apply: 100 code points first, then 200 bytes, since 100 three-byte characters would
// still take 300 bytes.
constexpr size_t kNameChars = 100;
constexpr size_t kNameBytes = 200;
// A cleaned component stays within this many bytes so that a " (n)" suffix still fits in the
// 255-byte name limit of Linux file systems.
constexpr size_t kComponentBytes = 200;
constexpr size_t kExtensionBytes = 100;

constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

constexpr std::string_view kReserved[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Compares the whole string, folding ASCII letters only: "lpt9" matches, "COM10" and "CON.txt" do
// not. A caller that cares about the part before a dot has to cut it out first.
bool is_reserved(std::string_view s) {
  for (auto r : kReserved) {
    if (r.size() != s.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < s.size() && eq; ++i) {
      char c = s[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      eq = c == r[i];
    }
    if (eq) return true;
  }
  return false;
}

// Works on decoded code points, so a C1 control such as U+009F is caught although UTF-8 stores it
// as two bytes.
bool is_forbidden(char32_t cp) {
  switch (cp) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// One pass of white space, dots, white space, not repeated until nothing changes. ". .. ."
// therefore ends as "..", which is why sanitize_file_name still checks for "." and ".."
// afterwards.
std::string_view trim_name(std::string_view s) {
  return base::trim_white_space(trim_dots(base::trim_white_space(s)));
}

}  // namespace

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) out.push_back(base::next_code_point(bytes, i));
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) base::append_utf8(out, cp);
  return out;
}

std::string to_utf8_lossy(std::string_view bytes) { return base::utf8_lossy(bytes); }

std::string decode_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Plain char may be signed; without the cast a high byte would be negative and take the ASCII
    // branch instead of indexing the table.
    const auto c = static_cast<unsigned char>(ch);
    base::append_utf8(out, c < 0x80 ? char32_t{c} : kCp437High[c - 0x80]);
  }
  return out;
}

std::string to_lower(std::string_view utf8) {
  std::string out;
  // The root locale keeps the result independent of the machine's language settings, so the keys
  // in UsedNames compare the same everywhere.
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string sanitize_file_name(std::string_view text) {
  std::u32string cps = decode_lossy(text);
  if (cps.size() > kNameChars) cps.resize(kNameChars);
  for (char32_t& cp : cps) {
    if (is_forbidden(cp)) cp = U'_';
  }
  const std::string replaced = encode(cps);
  // Trimming comes after the byte cut because the cut can expose a space or dot at the new end.
  // The view points into replaced, which has to outlive it.
  const std::string_view cut = trim_name(base::utf8_prefix(replaced, kNameBytes));
  // "." and ".." would name the folder itself or its parent; they get the default name.
  if (cut.empty() || cut == "." || cut == "..") return "model";
  if (is_reserved(cut)) return std::string(cut) + "_";
  return std::string(cut);
}

std::string sanitize_component(std::string_view text) {
  std::string result;
  const auto dot = text.rfind('.');
  // A dot at the very start or end does not split the name: ".stl" becomes "stl" and "name."
  // becomes "name" through the other branch.
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != text.size()) {
    std::string stem = sanitize_file_name(text.substr(0, dot));
    std::string ext = sanitize_file_name(text.substr(dot + 1));
    if (stem.size() + 1 + ext.size() > kComponentBytes) {
      // Keep the extension readable and give the stem what is left, cut on a character.
      if (ext.size() > kExtensionBytes)
        ext = sanitize_file_name(base::utf8_prefix(ext, kExtensionBytes));
      // With both halves at 180 bytes of two-byte letters, the extension is cut to 100 and the
      // stem may use 200 - 1 - 100 = 99, which gives 98 on a character boundary: 199 bytes in
      // total.
      stem = sanitize_file_name(base::utf8_prefix(stem, kComponentBytes - 1 - ext.size()));
    }
    result = stem + "." + ext;
  } else {
    result = sanitize_file_name(text);
  }
  // The reserved check looks at the text before the first dot, while the split above used the last
  // one. "con.tar.gz" has the stem "con.tar", which passes, and becomes "con_.tar.gz" here.
  // Without a dot, min turns npos into the full length.
  const size_t stem_len = std::min(result.find('.'), result.size());
  if (is_reserved(std::string_view(result).substr(0, stem_len))) {
    return result.substr(0, stem_len) + "_" + result.substr(stem_len);
  }
  return result;
}

std::string sanitize_stem(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  std::string_view stem = name;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) stem = stem.substr(0, dot);
  if (name == "." || name == "..") stem = {};
  return sanitize_file_name(to_utf8_lossy(stem));
}

// Names are compared in lower case but returned in the caller's spelling. The number is appended
// after cleaning, so the result can be a few bytes longer than the 200-byte limit.
std::string unique_name(std::string_view text, UsedNames& used) {
  std::string c = sanitize_file_name(text);
  std::string k = to_lower(c);
  if (used.taken.insert(k).second) return c;
  // The counter belongs to the lower-cased base name and moves on even when a candidate is taken.
  // With "Cube (2)" and "Cube" in use, the next "Cube" tries 2, fails, and gets "Cube (3)".
  auto [it, inserted] = used.next_number.try_emplace(k, 2);
  for (;;) {
    std::string candidate = fmt::format("{} ({})", c, it->second);
    ++it->second;
    if (used.taken.insert(to_lower(candidate)).second) return candidate;
  }
}

std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace model_intake::text

namespace model_intake {

std::expected<void, std::string> write_atomically(const std::filesystem::path& final_path,
                                                  const WriteStep& step) {
  base::AtomicWriteOptions options;
  // A missing folder is an error for the caller to see, not something to create.
  options.create_parent = false;
  options.keep_temp_on_failed_rename = false;
  // The step's own reason, which the error text gives instead of the failure that carried it.
  std::optional<std::string> refused;
  struct Refused {};
  // What the step threw goes on to the caller as it is.
  std::exception_ptr thrown;
  try {
    base::write_file_atomic_from(
        final_path,
        [&](int fd) {
          // fclose closes the descriptor under its stream, so the stream gets a duplicate and the
          // descriptor passed in stays open for the writer that owns it.
          const int own = ::dup(fd);
          if (own < 0) throw std::system_error(errno, std::generic_category());
          std::FILE* f = ::fdopen(own, "wb");
          if (!f) {
            // close may change errno, so the reason is saved first.
            const int e = errno;
            ::close(own);
            throw std::system_error(e, std::generic_category());
          }
          std::setvbuf(f, nullptr, _IOFBF, 8192);
          std::expected<void, std::string> r;
          try {
            r = step(f);
          } catch (...) {
            std::fclose(f);
            thrown = std::current_exception();
            throw;
          }
          if (!r) {
            std::fclose(f);
            refused = std::move(r.error());
            // Throwing is how the callback makes the write fail; the tag carries nothing because
            // the reason is already in refused.
            throw Refused{};
          }
          // Buffered bytes may reach the disk only now, so a full disk can first show here. Both
          // this result and that of fclose must be checked before the file counts as written.
          if (std::fflush(f) != 0) {
            const int e = errno;
            std::fclose(f);
            throw std::system_error(e, std::generic_category());
          }
          if (std::fclose(f) != 0) throw std::system_error(errno, std::generic_category());
        },
        options);
  } catch (...) {
    // The step's own exception is tested first so that it is not flattened into text. Otherwise
    // the message is the step's refusal or the last entry of the error chain, prefixed with the
    // path.
    if (thrown) std::rethrow_exception(thrown);
    const std::string why = refused ? *refused : base::chain(std::current_exception()).back();
    return std::unexpected(fmt::format("{}: {}", final_path.string(), why));
  }
  return {};
}

}  // namespace model_intake
