#include "model_intake/stl_read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <optional>
#include <thread>

#include "base/ascii.hpp"
#include "fd_reader.hpp"
#include "fresh_memory.hpp"
#include "numbers.hpp"
#include "text_internal.hpp"

namespace model_intake::stl_read {
namespace {

constexpr size_t kMaxLine = 65536;

std::error_code errno_code() { return {errno, std::generic_category()}; }

IntakeError io_error(std::error_code ec) { return IntakeError::io(ec); }

// Called on a big-endian host only: a little-endian one copies a record's floats as they are.
[[maybe_unused]] float le_float(const char* p) {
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

// Maps the pages under a large output buffer on a few helper threads while this one starts
// writing it. Fresh memory is dear: the first touch of a page costs more than decoding what goes
// into it, and far more in a virtual machine whose host must back the page too. So the buffer
// asks for huge pages (one fault per 2 MiB instead of 512) and the helpers map it in 2 MiB steps
// side by side. A step the writer reaches first is faulted in by the writer; mapping a page that
// is already there leaves its contents alone. Only a hint: without MADV_POPULATE_WRITE (Linux
// 5.14) or without threads the writer faults every page in itself.
class OutputPrefault {
 public:
  OutputPrefault(void* data, size_t bytes) {
    constexpr uintptr_t kHuge = 2u << 20;
    if (bytes < 4 * kHuge) return;
    ask_huge_pages(data, bytes);
#ifdef MADV_POPULATE_WRITE
    const uintptr_t first = reinterpret_cast<uintptr_t>(data);
    const uintptr_t last = first + bytes;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    begin_ = (first + page - 1) & ~(page - 1);
    end_ = last & ~(page - 1);
    base_ = begin_ & ~(kHuge - 1);
    steps_ = (end_ - base_ + kHuge - 1) / kHuge;
    const unsigned helpers = std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1);
    try {
      for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer helpers, or none: the copy maps what they leave.
    }
#endif
  }
  OutputPrefault(const OutputPrefault&) = delete;
  OutputPrefault& operator=(const OutputPrefault&) = delete;
  ~OutputPrefault() {
    next_.store(steps_);
    for (auto& t : threads_) t.join();
  }

 private:
  void run() {
#ifdef MADV_POPULATE_WRITE
    constexpr uintptr_t kHuge = 2u << 20;
    for (size_t k; (k = next_.fetch_add(1)) < steps_;) {
      const uintptr_t from = std::max(begin_, base_ + k * kHuge);
      const uintptr_t to = std::min(end_, base_ + (k + 1) * kHuge);
      if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) {
        // Refused (a kernel before 5.14) or short of memory: the writer faults in what is left
        // and meets any shortage itself.
        next_.store(steps_);
        return;
      }
    }
#endif
  }

  uintptr_t begin_ = 0, end_ = 0, base_ = 0;
  size_t steps_ = 0;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

static_assert(sizeof(Triangle) == 36, "a triangle is nine packed floats");

// The triangles of a block of 50-byte records, seen as a range so that a block is copied in one
// call, without a capacity check per record.
class RecordIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Triangle;
  using difference_type = std::ptrdiff_t;
  using pointer = const Triangle*;
  using reference = Triangle;

  RecordIterator() = default;
  explicit RecordIterator(const char* rec) : rec_(rec) {}
  Triangle operator*() const {
    Triangle t;
    if constexpr (std::endian::native == std::endian::little) {
      // In pieces the compiler moves through vector registers; one 36-byte copy becomes a
      // `rep movs`, whose start-up costs more than the copy.
      char* to = reinterpret_cast<char*>(t.v.data());
      std::memcpy(to, rec_ + 12, 16);
      std::memcpy(to + 16, rec_ + 28, 16);
      std::memcpy(to + 32, rec_ + 44, 4);
    } else {
      for (int c = 0; c < 9; ++c) t.v[c / 3][c % 3] = le_float(rec_ + 12 + 4 * c);
    }
    return t;
  }
  RecordIterator& operator++() {
    rec_ += 50;
    return *this;
  }
  RecordIterator operator++(int) {
    RecordIterator old = *this;
    rec_ += 50;
    return old;
  }
  friend difference_type operator-(RecordIterator a, RecordIterator b) {
    return (a.rec_ - b.rec_) / 50;
  }
  bool operator==(const RecordIterator&) const = default;

 private:
  const char* rec_ = nullptr;
};

// Whether the coordinate at `p` is an infinity or a NaN: its exponent is all ones.
bool is_special(const char* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  return (u & 0x7f800000u) == 0x7f800000u;
}

// The index of the first triangle with a coordinate that is not finite, if any. The common case,
// all finite, is one pass without branches over the contiguous coordinates, four at a time.
std::optional<size_t> first_non_finite(const Triangle* tris, size_t count) {
  using U32x4 = uint32_t __attribute__((vector_size(16)));
  using I32x4 = int32_t __attribute__((vector_size(16)));
  const char* p = reinterpret_cast<const char*>(tris);
  const size_t bytes = count * sizeof(Triangle);
  constexpr U32x4 kExponent = {0x7f800000u, 0x7f800000u, 0x7f800000u, 0x7f800000u};
  I32x4 special{};
  size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    U32x4 a, b, c, d;
    std::memcpy(&a, p + i, 16);
    std::memcpy(&b, p + i + 16, 16);
    std::memcpy(&c, p + i + 32, 16);
    std::memcpy(&d, p + i + 48, 16);
    special |= ((a & kExponent) == kExponent) | ((b & kExponent) == kExponent) |
               ((c & kExponent) == kExponent) | ((d & kExponent) == kExponent);
  }
  bool any = (special[0] | special[1] | special[2] | special[3]) != 0;
  for (; i < bytes; i += 4) any |= is_special(p + i);
  if (!any) return std::nullopt;
  for (i = 0;; i += 4) {
    if (is_special(p + i)) return i / sizeof(Triangle);
  }
}

// Reads the records [first, first + count) into `dest`, in blocks straight from the descriptor
// (no mapping: a file cut short while it is read must give an error, not a SIGBUS), checking each
// block as it lands. Stops early, with no error, once `failed` names an earlier range: an error
// there is the one to report.
std::optional<IntakeError> read_records(int fd, uint32_t first, uint32_t count, Triangle* dest,
                                        const std::atomic<unsigned>& failed, unsigned range) {
  // Small enough to stay in the cache between the read that fills it and the copy that drains it.
  constexpr uint32_t kBatch = 4096;
  std::vector<char> buf(static_cast<size_t>(std::min(kBatch, count)) * 50);
  off_t offset = 84 + 50 * static_cast<off_t>(first);
  for (uint32_t i = 0; i < count && failed.load(std::memory_order_relaxed) > range;) {
    const uint32_t batch = std::min(kBatch, count - i);
    const size_t want = static_cast<size_t>(batch) * 50;
    size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd, buf.data() + got, want - got, offset + static_cast<off_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return io_error(errno_code());
      }
      if (r == 0) return io_error(unexpected_eof_error());
      got += static_cast<size_t>(r);
    }
    offset += static_cast<off_t>(want);
    std::copy(RecordIterator(buf.data()), RecordIterator(buf.data() + want), dest + i);
    if (const auto bad = first_non_finite(dest + i, batch)) {
      return IntakeError::parse(fmt::format(
          "triangle {} has a coordinate that is not a finite number", first + i + *bad));
    }
    i += batch;
  }
  return std::nullopt;
}

// The records after the 84-byte header, into the one allocation of the result. A large file is
// cut into a few ranges read side by side: copying out of the page cache, not decoding, is what
// such a read spends its time on. The error reported is the one a front-to-back read meets first.
IntakeResult<std::vector<Triangle>> read_binary(int fd, uint32_t n, uint64_t max_triangles) {
  if (n > max_triangles) return std::unexpected(IntakeError::limit("triangles", max_triangles));
  std::vector<Triangle> out;
  out.reserve(n);
  {
    // The zeroing is the first touch of the pages; the helpers spread it over threads.
    const OutputPrefault prefault(out.data(), static_cast<size_t>(n) * sizeof(Triangle));
    out.resize(n);
  }
  constexpr uint32_t kPerRange = 1u << 18;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned ranges = std::clamp<unsigned>(n / kPerRange, 1, std::min(4u, hw));
  std::vector<std::optional<IntakeError>> errors(ranges);
  std::vector<std::exception_ptr> thrown(ranges);  // out of memory, say: the caller sees it
  std::atomic<unsigned> failed{ranges};
  const auto run = [&](unsigned r) {
    const uint32_t first = static_cast<uint32_t>(uint64_t{n} * r / ranges);
    const uint32_t end = static_cast<uint32_t>(uint64_t{n} * (r + 1) / ranges);
    try {
      errors[r] = read_records(fd, first, end - first, out.data() + first, failed, r);
    } catch (...) {
      thrown[r] = std::current_exception();
    }
    if (errors[r] || thrown[r]) {
      unsigned seen = failed.load();
      while (r < seen && !failed.compare_exchange_weak(seen, r)) {
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned r = 1; r < ranges; ++r) {
      try {
        helpers.emplace_back(run, r);
      } catch (const std::system_error&) {
        run(r);
      }
    }
    run(0);
  }
  for (unsigned r = 0; r < ranges; ++r) {
    if (thrown[r]) std::rethrow_exception(thrown[r]);
    if (errors[r]) return std::unexpected(std::move(*errors[r]));
  }
  return out;
}

// The ASCII STL grammar's white space: C's, but for the vertical tab.
constexpr base::AsciiSet kStlSpace{" \t\n\f\r"};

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
    while (i_ < s_.size() && kStlSpace.contains(s_[i_])) ++i_;
    if (i_ == s_.size()) return std::nullopt;
    const size_t start = i_;
    while (i_ < s_.size() && !kStlSpace.contains(s_[i_])) ++i_;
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
            if (!f)
              return fail(fmt::format("`{}` is not a finite number", text::to_utf8_lossy(*tok)));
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
  return read_stl(OpenedFile{fd.get(), open_error, path}, max_triangles);
}

IntakeResult<std::vector<Triangle>> read_stl(const OpenedFile& file, uint64_t max_triangles) {
  if (file.fd < 0) return std::unexpected(io_error(file.error));
  const int fd = file.fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno_code()));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  FdReader in(fd);
  if (size >= 84) {
    char head[84];
    auto r = in.read_full(head, sizeof head);
    if (!r) return std::unexpected(io_error(r.error()));
    if (*r != sizeof head) return std::unexpected(io_error(unexpected_eof_error()));
    const uint32_t n = le_u32(head + 80);
    if (size == 84 + 50 * static_cast<uint64_t>(n)) return read_binary(fd, n, max_triangles);
    if (auto s = in.seek(0); !s) return std::unexpected(io_error(s.error()));
  }
  return read_ascii(in, max_triangles);
}

}  // namespace model_intake::stl_read
