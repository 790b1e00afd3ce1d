#pragma once
// The shared surface of the model intake library: the kind of a model file told by its name,
// the error of the STL reader, the folder walk and the ZIP extraction, and the limit records
// the entry points take. Every operation of the library is synchronous and may run on several
// threads at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace model_intake {

class ModelKind {
 public:
  enum Value { Stl, Step, ThreeMf, Zip };
  constexpr ModelKind(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // The kind by the extension of the path's last component (ASCII case ignored); no kind when
  // the name has no extension or an unknown one.
  static std::optional<ModelKind> from_path(const std::filesystem::path& path);

 private:
  Value v_;
};

enum class LimitKind { ArchiveEntries, TotalSize, EntrySize, CompressionRatio };

class IntakeError {
 public:
  struct Io {
    std::error_code code;  // the system error; its category/value tells the kind
    std::string text;      // the system text, after the path when one is known
  };
  struct Zip {
    std::string text;
  };
  struct Limit {
    std::string what;  // the fixed name of the limit
    uint64_t limit = 0;
  };
  struct Parse {
    std::string text;
  };

  IntakeError(Io v) : value_(std::move(v)) {}
  IntakeError(Zip v) : value_(std::move(v)) {}
  IntakeError(Limit v) : value_(std::move(v)) {}
  IntakeError(Parse v) : value_(std::move(v)) {}

  static IntakeError io(std::error_code code);
  static IntakeError io_at(const std::filesystem::path& path, std::error_code code);
  static IntakeError zip(std::string text) { return Zip{std::move(text)}; }
  static IntakeError limit(std::string what, uint64_t limit) {
    return Limit{std::move(what), limit};
  }
  static IntakeError parse(std::string text) { return Parse{std::move(text)}; }
  static IntakeError parse_at_line(uint64_t line, std::string_view message);

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  std::optional<LimitKind> limit_kind() const;

  // "io: ...", "zip: ...", "<what> exceeds limit <n>" or "parse: ...".
  std::string to_string() const;

 private:
  std::variant<Io, Zip, Limit, Parse> value_;
};

// The I/O error of a file that ends before a record it promised.
std::error_code unexpected_eof_error();

template <class T>
using IntakeResult = std::expected<T, IntakeError>;

// A file the caller opened (and judged) itself, its descriptor not yet read from: the readers
// that take one read that descriptor and never open the name again, so a name switched since
// the open cannot put another file in its place. `path` is the name their error texts show;
// when the open failed, `fd` is -1 and `error` says why, in the reader's usual text for it.
struct OpenedFile {
  int fd = -1;
  std::error_code error;
  std::filesystem::path path;
};

struct WalkLimits {
  uint64_t max_depth = 4;
  uint64_t max_files = 200;
};

struct ArchiveLimits {
  uint64_t max_entries = 500;
  uint64_t max_total_bytes = 1073741824;
  uint64_t max_entry_bytes = 536870912;
  uint64_t max_ratio = 200;
};

// The vertices and triangles one 3MF model may hold across all its parts, and may place with
// every component instance counted. Each takes 12 bytes as stored, more while the reader's lists
// grow and a placed mesh's vertices are transformed: a surface mesh at the limit is read in
// about 200 MB and the worst shape (all vertices, one triangle) in under 300 MB, far below what a
// desktop has; the STL it places holds fewer than 8 million triangles (400 MB).
inline constexpr uint64_t kModelElementLimit = 8'000'000;

struct IntakeLimits {
  uint64_t max_triangles = 0;
  uint64_t max_parts = 0;
  uint64_t max_bytes = 0;
  uint64_t max_components = 100000;
  uint64_t max_mesh_elements = kModelElementLimit;  // one part, and the whole model
  uint64_t max_entry_bytes = 4194304;
};

// The model files (STL, STEP, 3MF, ZIP) under `root`, at most `max_depth` folder levels down,
// hidden names and symbolic links left out, sorted by path.
IntakeResult<std::vector<std::filesystem::path>> collect_model_files(
    const std::filesystem::path& root, const WalkLimits& limits);

}  // namespace model_intake
