#include "model_intake/stl_read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <bit>
#include <charconv>
#include <cmath>

#include "fd_reader.hpp"
#include "numbers.hpp"
#include "text_internal.hpp"

namespace model_intake::stl_read {
namespace {

constexpr size_t kMaxLine = 65536;

std::error_code errno_code() { return {errno, std::generic_category()}; }

IntakeError io_error(std::error_code ec) { return IntakeError::io(ec); }

float le_float(const char* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
  return std::bit_cast<float>(u);
}

uint32_t le_u32(const char* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
  return u;
}

// Asks for huge pages under a large output buffer that is about to be filled: first-touch page
// faults, one per 4 KiB, otherwise cost more than decoding the file. Only advice: failures and
// kernels without transparent huge pages change nothing.
void advise_huge_pages(void* data, size_t bytes) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (bytes < 2 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

static_assert(sizeof(Triangle::v) == 36, "a triangle is nine packed floats");

// Whether all nine coordinates of a record are finite: an exponent of all ones is an infinity
// or a NaN.
bool all_finite(const char* coords) {
  uint32_t special = 0;
  for (int c = 0; c < 9; ++c) special |= static_cast<uint32_t>((le_u32(coords + 4 * c) & 0x7f800000u) == 0x7f800000u);
  return special == 0;
}

// The records after the 84-byte header, read in large blocks straight from the descriptor (no
// mapping: a file cut short while it is read must give an error, not a SIGBUS) and decoded in
// place into the one allocation of the result.
IntakeResult<std::vector<Triangle>> read_binary(int fd, uint32_t n, uint64_t max_triangles) {
  if (n > max_triangles) return std::unexpected(IntakeError::limit("triangles", max_triangles));
  std::vector<Triangle> out;
  out.reserve(n);
  advise_huge_pages(out.data(), static_cast<size_t>(n) * sizeof(Triangle));
  constexpr uint32_t kBatch = 20000;  // 1 MB of records per read
  std::vector<char> buf(static_cast<size_t>(std::min(kBatch, n)) * 50);
  off_t offset = 84;
  for (uint32_t i = 0; i < n;) {
    const uint32_t batch = std::min(kBatch, n - i);
    const size_t want = static_cast<size_t>(batch) * 50;
    size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd, buf.data() + got, want - got, offset + static_cast<off_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error(errno_code()));
      }
      if (r == 0) return std::unexpected(io_error(unexpected_eof_error()));
      got += static_cast<size_t>(r);
    }
    offset += static_cast<off_t>(want);
    const char* rec = buf.data();
    for (uint32_t k = 0; k < batch; ++k, ++i, rec += 50) {
      if (!all_finite(rec + 12)) {
        return std::unexpected(IntakeError::parse(
            fmt::format("triangle {} has a coordinate that is not a finite number", i)));
      }
      Triangle t;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&t.v, rec + 12, sizeof t.v);
      } else {
        for (int c = 0; c < 9; ++c) t.v[c / 3][c % 3] = le_float(rec + 12 + 4 * c);
      }
      out.push_back(t);
    }
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool keyword_is(std::string_view token, std::string_view keyword) {
  if (token.size() != keyword.size()) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != keyword[i]) return false;
  }
  return true;
}

std::optional<float> parse_finite_float(std::string_view s) {
  const auto f = num::parse_f32(s);
  if (!f || !std::isfinite(*f)) return std::nullopt;
  return f;
}

class Tokens {
 public:
  explicit Tokens(std::string_view line) : s_(line) {}
  std::optional<std::string_view> next() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
    if (i_ == s_.size()) return std::nullopt;
    const size_t start = i_;
    while (i_ < s_.size() && !is_space(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

IntakeResult<std::vector<Triangle>> read_ascii(FdReader& in, uint64_t max_triangles) {
  enum class State { Outside, Solid, Facet } state = State::Outside;
  bool seen_solid = false;
  std::vector<Triangle> out;
  std::array<std::array<float, 3>, 3> facet{};
  size_t count = 0;
  std::string line;
  line.reserve(256);
  uint64_t line_no = 0;
  bool at_end = false;
  while (!at_end) {
    line.clear();
    bool had_lf = false;
    for (;;) {
      auto c = in.get();
      if (!c) return std::unexpected(io_error(c.error()));
      if (*c < 0) {
        at_end = true;
        break;
      }
      if (*c == '\n') {
        had_lf = true;
        break;
      }
      if (line.size() == kMaxLine) {
        return std::unexpected(
            IntakeError::parse_at_line(line_no + 1, "line is too long for an ASCII STL"));
      }
      line.push_back(static_cast<char>(*c));
    }
    if (at_end && line.empty()) break;
    (void)had_lf;
    ++line_no;
    const auto fail = [&](std::string_view msg) {
      return std::unexpected(IntakeError::parse_at_line(line_no, msg));
    };
    Tokens tokens(line);
    const auto first = tokens.next();
    if (!first) continue;
    switch (state) {
      case State::Outside:
        if (!keyword_is(*first, "solid")) return fail("expected `solid`");
        seen_solid = true;
        state = State::Solid;
        break;
      case State::Solid:
        if (keyword_is(*first, "facet")) {
          count = 0;
          state = State::Facet;
        } else if (keyword_is(*first, "endsolid")) {
          state = State::Outside;
        } else {
          return fail("expected `facet` or `endsolid`");
        }
        break;
      case State::Facet:
        if (keyword_is(*first, "outer") || keyword_is(*first, "endloop")) break;
        if (keyword_is(*first, "vertex")) {
          if (count == 3) return fail("facet has more than 3 vertices");
          for (int axis = 0; axis < 3; ++axis) {
            const auto tok = tokens.next();
            if (!tok) return fail("vertex has fewer than 3 coordinates");
            const auto f = parse_finite_float(*tok);
            if (!f) return fail(fmt::format("`{}` is not a finite number", text::to_utf8_lossy(*tok)));
            facet[count][axis] = *f;
          }
          if (tokens.next()) return fail("vertex has more than 3 coordinates");
          ++count;
          break;
        }
        if (keyword_is(*first, "endfacet")) {
          if (count != 3) return fail(fmt::format("facet has {} vertices, expected 3", count));
          if (out.size() >= max_triangles) {
            return std::unexpected(IntakeError::limit("triangles", max_triangles));
          }
          out.push_back(Triangle{facet});
          state = State::Solid;
          break;
        }
        return fail("unexpected line inside a facet");
    }
  }
  if (state != State::Outside) {
    return std::unexpected(
        IntakeError::parse("ASCII STL ends before `endsolid`; the file is cut short"));
  }
  if (!seen_solid) return std::unexpected(IntakeError::parse("not an STL file: empty"));
  return out;
}

}  // namespace

IntakeResult<std::vector<Triangle>> read_stl(const std::filesystem::path& path,
                                             uint64_t max_triangles) {
  std::error_code open_error;
  UniqueFd fd = open_regular_file(path.c_str(), open_error);
  if (!fd) return std::unexpected(io_error(open_error));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno_code()));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  FdReader in(fd.get());
  if (size >= 84) {
    char head[84];
    auto r = in.read_full(head, sizeof head);
    if (!r) return std::unexpected(io_error(r.error()));
    if (*r != sizeof head) return std::unexpected(io_error(unexpected_eof_error()));
    const uint32_t n = le_u32(head + 80);
    if (size == 84 + 50 * static_cast<uint64_t>(n)) return read_binary(fd.get(), n, max_triangles);
    if (auto s = in.seek(0); !s) return std::unexpected(io_error(s.error()));
  }
  return read_ascii(in, max_triangles);
}

}  // namespace model_intake::stl_read
