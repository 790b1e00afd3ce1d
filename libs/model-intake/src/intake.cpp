/*
 * Tells a model's kind from its file name and builds the intake's errors with their text. Each
 * factory fills one alternative of a variant, and limit_kind and to_string later branch on the one
 * held. For I/O errors the system's message is copied into the text at creation, next to the code
 * itself.
 */
#include "model_intake/intake.hpp"

#include "base/utf8.hpp"
#include "text_internal.hpp"

namespace model_intake {

std::optional<ModelKind> ModelKind::from_path(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension: ".stl" has no kind, while "..stl"
  // has its last dot at 1 and counts as STL.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext) {
    // Only ASCII letters are folded, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "stl") return ModelKind::Stl;
  if (ext == "stp" || ext == "step") return ModelKind::Step;
  if (ext == "3mf") return ModelKind::ThreeMf;
  if (ext == "zip") return ModelKind::Zip;
  return std::nullopt;
}

namespace {
class IntakeCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "model_intake"; }
  std::string message(int) const override { return "unexpected end of file"; }
};
}  // namespace

std::error_code unexpected_eof_error() {
  // An error_code keeps a pointer to its category and compares categories by address, so one
  // static object must serve every call.
  static const IntakeCategory category;
  return {1, category};
}

IntakeError IntakeError::io(std::error_code code) { return Io{code, code.message()}; }

IntakeError IntakeError::io_at(const std::filesystem::path& path, std::error_code code) {
  return Io{code, path.string() + ": " + code.message()};
}

IntakeError IntakeError::parse_at_line(uint64_t line, std::string_view message) {
  return Parse{fmt::format("line {}: {}", line, message)};
}

std::optional<LimitKind> IntakeError::limit_kind() const {
  const auto* l = as<Limit>();
  if (!l) return std::nullopt;
  // The limit's name is matched letter for letter, so rewording it where the error is made turns
  // the result into nullopt.
  if (l->what == "archive entries") return LimitKind::ArchiveEntries;
  if (l->what == "total size") return LimitKind::TotalSize;
  if (l->what == "entry size") return LimitKind::EntrySize;
  if (l->what == "compression ratio") return LimitKind::CompressionRatio;
  return std::nullopt;
}

std::string IntakeError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Io>) return "io: " + v.text;
        if constexpr (std::is_same_v<T, Zip>) return "zip: " + v.text;
        if constexpr (std::is_same_v<T, Limit>)
          return fmt::format("{} exceeds limit {}", v.what, v.limit);
        if constexpr (std::is_same_v<T, Parse>) return "parse: " + v.text;
      },
      value_);
}

}  // namespace model_intake
