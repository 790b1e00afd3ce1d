#pragma once
// Giving freed heap memory back to the system. The allocator keeps what a burst freed (a 60 MiB
// message, an 8 MiB chat) for reuse by the thread that freed it; for a process that idles for
// hours that is memory held for nothing.
namespace base {

// Returns the free pages of every allocator arena to the system. Costs a walk over the heap
// (about a millisecond per hundred MiB): call it after a burst, not per message.
void release_free_heap();

}  // namespace base
