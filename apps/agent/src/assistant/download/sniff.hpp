#pragma once
// The kind of a downloaded model told by its first bytes and its size, never by its name or the
// server's content type.
#include <cstdint>
#include <expected>
#include <string_view>

#include "assistant/download/link.hpp"

namespace assistant::download::sniff {

enum class DownloadKind { Zip, ThreeMf, Step, Stl };

// `head` is at most the first 4,096 bytes; `total` the size of the whole download.
std::expected<DownloadKind, LinkError> sniff_kind(std::string_view head, std::uint64_t total);

}  // namespace assistant::download::sniff

namespace assistant::download {
// Whether the bytes begin like a web page ("<!doctype" or "<html", after a byte order mark and
// white space).
bool looks_like_html(std::string_view bytes);
}  // namespace assistant::download
