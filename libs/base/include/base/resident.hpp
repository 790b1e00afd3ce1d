#pragma once
// Giving back the resident pages start-up left mapped. Starting touches much of the executable's
// and the libraries' code and read-only data once (and the kernel maps the neighbours of every
// page touched); an idle agent needs little of it, yet those pages count as its own for as long as
// they stay mapped.
namespace base {

// Unmaps the pages of the read-only segments of the executable and every loaded library: code and
// read-only data the loader never wrote (no relocated data, no object with text relocations, not
// the vDSO). The pages stay in the page cache; the next use maps them again without reading the
// disk. Safe from any thread at any time; costs a few hundred microseconds.
void release_unwritten_image_pages();

}  // namespace base
