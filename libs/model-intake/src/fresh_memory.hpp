#pragma once
// On the machines the agent runs on, the first touch of each fresh 4 KiB page costs several
// microseconds (about 50 ms for 18 MB on a virtual machine measured, against 4 ms this way): a
// large buffer about to be filled asks for 2 MiB pages and has them mapped in one call. Only
// hints: the kernel may keep small pages or map nothing, and touched pages stay as they are.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace model_intake {

// Asks for 2 MiB pages over the whole 2 MiB steps inside the buffer; the edges keep small pages.
// The steps asked for, or an empty range when none fit or the kernel refused.
inline std::pair<uintptr_t, uintptr_t> ask_huge_pages(const void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end <= begin) return {0, 0};
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return {0, 0};
  return {begin, end};
}

// Huge pages for a buffer about to be filled, mapped in one call.
inline void advise_huge_pages(const void* p, size_t bytes) {
  [[maybe_unused]] const auto [begin, end] = ask_huge_pages(p, bytes);
#ifdef MADV_POPULATE_WRITE
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

// Room for `n` elements in an empty vector, its fresh memory on huge pages where it can be.
template <class T>
void reserve_fresh(std::vector<T>& v, size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace model_intake
