// Hostile ZIP packages for the readers' tests: raw deflate data made of one compressed block repeated, so
// hundreds of megabytes take some hundred kilobytes, and a ZIP written byte by byte around such a part.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nivora::test {

// `data` as raw deflate data ending with `flush` (Z_FULL_FLUSH leaves it byte-aligned and independent of
// what follows, so it may be repeated; Z_FINISH ends the stream).
inline std::string raw_deflate(const std::string& data, int flush) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(data.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flush);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Raw deflate data for `prefix`, `count` times `block` and `suffix`, the block compressed once.
inline std::string repeated_deflate(const std::string& prefix, const std::string& block, std::size_t count,
                                    const std::string& suffix) {
  const std::string repeated = raw_deflate(block, Z_FULL_FLUSH);
  std::string out = raw_deflate(prefix, Z_FULL_FLUSH);
  for (std::size_t i = 0; i < count; ++i) out += repeated;
  return out + raw_deflate(suffix, Z_FINISH);
}

inline void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A ZIP package: stored parts and one part `name` of raw deflate data that declares `size` (its CRC is
// `deflated_crc`, 0 when the test does not care: a reader has to refuse such a part long before its end).
inline std::string zip_with_deflated(const std::vector<std::pair<std::string, std::string>>& stored,
                                     const std::string& name, const std::string& deflated, std::uint64_t size,
                                     std::uint32_t deflated_crc = 0) {
  std::string out, directory;
  auto add = [&](const std::string& entry, const std::string& data, bool is_deflated, std::uint64_t full) {
    const auto crc = is_deflated ? deflated_crc
                                 : static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                                      static_cast<uInt>(data.size())));
    const std::uint64_t offset = out.size();
    auto header = [&](std::string& to, bool central) {
      put_le(to, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) put_le(to, 20, 2);
      put_le(to, 20, 2);
      put_le(to, 0, 2);
      put_le(to, is_deflated ? 8 : 0, 2);
      put_le(to, 0, 2);
      put_le(to, 0x21, 2);
      put_le(to, crc, 4);
      put_le(to, data.size(), 4);
      put_le(to, full, 4);
      put_le(to, entry.size(), 2);
      put_le(to, 0, 2);
      if (central) {
        put_le(to, 0, 6);
        put_le(to, 0, 4);
        put_le(to, offset, 4);
      }
      to += entry;
    };
    header(out, false);
    out += data;
    header(directory, true);
  };
  for (const auto& [entry, data] : stored) add(entry, data, false, data.size());
  add(name, deflated, true, size);
  const std::uint64_t directory_at = out.size();
  const std::uint64_t count = stored.size() + 1;
  out += directory;
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);
  put_le(out, count, 2);
  put_le(out, count, 2);
  put_le(out, directory.size(), 4);
  put_le(out, directory_at, 4);
  put_le(out, 0, 2);
  return out;
}

}  // namespace nivora::test
