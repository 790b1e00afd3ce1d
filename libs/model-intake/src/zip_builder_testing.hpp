/*
 * Builds a whole ZIP archive in memory from a list of ZipEntry values. Each entry adds its local
 * header, name and data to the output and, in the same pass, a matching record to a separate
 * central directory string. That string is appended after the last entry, followed by the end
 * record that says where it starts and how long it is. Sizes, offsets and counts go into plain
 * 32-bit and 16-bit fields, so archives must stay small.
 */
#pragma once
// Writes ZIP archives byte by byte for the tests: any entry name (duplicates, "..", drive
// letters), Unix modes, stored or deflated data, and deliberate faults (a wrong CRC-32, a
// damaged local header) that archivers refuse to produce.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

namespace model_intake::testing {

struct ZipEntry {
  std::string name{};
  std::string data{};
  bool deflate = false;
  // The full mode with its file type bits, for example 0120777 for a symbolic link.
  std::optional<uint32_t> unix_mode{};
  bool bad_crc = false;
  bool bad_local_header = false;
};

inline std::string deflate_raw(const std::string& in) {
  z_stream s{};
  // The negative window size asks zlib for bare deflate data, without the zlib header and trailer,
  // which is what a ZIP entry stores.
  deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&s, in.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

inline std::string build_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  // Low byte first, as ZIP wants: 0x0800 becomes the bytes 00 08.
  const auto u16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  const auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  for (const auto& e : entries) {
    const std::string body = e.deflate ? deflate_raw(e.data) : e.data;
    // The checksum covers the data before compression. A faulty one goes into both headers, so
    // they still agree with each other.
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    if (e.bad_crc) crc ^= 0xDEADBEEF;
    // Taken before the local header is written, because the central record must point at that
    // header's first byte.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t method = e.deflate ? 8 : 0;
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0x0800);  // names are UTF-8
    u16(out, method);
    u16(out, 0);
    u16(out, 0x21);
    u32(out, crc);
    u32(out, static_cast<uint32_t>(body.size()));
    u32(out, static_cast<uint32_t>(e.data.size()));
    // Only the local copy lies, claiming 65535 bytes of name and as many of extra field; the
    // central record keeps the true lengths, so the entry can still be listed.
    u16(out, e.bad_local_header ? 0xFFFF : static_cast<uint32_t>(e.name.size()));
    u16(out, e.bad_local_header ? 0xFFFF : 0);
    out += e.name;
    out += body;

    u32(central, 0x02014b50);
    u16(central, e.unix_mode ? (3u << 8) | 20 : 20);  // made by Unix when a mode is given
    u16(central, 20);
    u16(central, 0x0800);
    u16(central, method);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, static_cast<uint32_t>(body.size()));
    u32(central, static_cast<uint32_t>(e.data.size()));
    u16(central, static_cast<uint32_t>(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    // The mode fills the upper half: 0120777 is 0xA1FF, stored as 0xA1FF0000.
    u32(central, e.unix_mode ? *e.unix_mode << 16 : 0);
    u32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

}  // namespace model_intake::testing
