#include "base/heap.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Free bytes the allocator holds over all arenas.
std::size_t held_free_bytes() { return ::mallinfo2().fordblks; }

// Allocated, written and kept from the optimizer, which may otherwise drop the whole block.
void* used_block(std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) std::abort();
  std::memset(block, 1, size);
  asm volatile("" : : "r"(block) : "memory");
  return block;
}

// As a large message is read on a connection's thread: a big buffer freed (which by default
// raises the allocator's bound for separate mappings to its size), then a text growing by
// doubling to 8 MiB in that thread's arena. Once all is freed, next to nothing stays held.
TEST(Heap, ABurstOnAThreadIsNotKeptAfterItIsFreed) {
  base::keep_large_blocks_apart();
  const std::size_t before = held_free_bytes();
  std::thread([] {
    std::free(used_block(16u << 20));
    void* text = nullptr;
    for (std::size_t size = 4096; size <= (8u << 20); size *= 2) {
      void* grown = used_block(size);
      std::free(text);
      text = grown;
    }
    std::free(text);
  }).join();
  EXPECT_LT(held_free_bytes(), before + (1u << 20));
}

}  // namespace
