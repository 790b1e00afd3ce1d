#pragma once
// Giving freed heap memory back to the system. The allocator keeps what a burst freed (a 60 MiB
// message, an 8 MiB chat) for reuse by the thread that freed it; for a process that idles for
// hours that is memory held for nothing.
namespace base {

// Makes every block of 128 KiB or more a mapping of its own, returned to the system when it is
// freed. By default the allocator raises that bound after each large free (up to 32 MiB) and
// then serves large blocks from the freeing thread's arena, whose top it never trims again: a
// message read in fragments (its buffer doubling up to 16 MiB) left some 24 MiB resident for
// the rest of the run. Call once at start, before threads exist.
void keep_large_blocks_apart();

// Returns the free pages of every allocator arena to the system. Costs a walk over the heap
// (about a millisecond per hundred MiB): call it after a burst, not per message.
void release_free_heap();

}  // namespace base
