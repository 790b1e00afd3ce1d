#pragma once
// Shared libraries opened at run time rather than by the loader at start, for the large ones only
// some requests need. A library is opened once and never closed.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace base {

// A function to resolve: its name in the library and where its address goes.
struct LibrarySymbol {
  const char* name;
  void** address;
};

// Opens `soname` and resolves every symbol into its slot. The failure reads "the <what> <soname>
// could not be loaded: <loader's reason>" or "the <what> <soname> lacks <names>"; on failure no
// slot is to be used.
std::expected<void, std::string> open_library(const char* soname, std::string_view what,
                                              std::span<const LibrarySymbol> symbols);

}  // namespace base
