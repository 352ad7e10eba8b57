// PNG encoding with zlib: the "up" filter on every row (screens repeat rows a lot) and a fast
// compression level, since the file is written once and read by the model at once.
#include "src/computer/png.hpp"

#include <zlib.h>

#include <cstring>

namespace nivora::computer {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void chunk(std::vector<std::uint8_t>& out, const char type[4], std::span<const std::uint8_t> data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, base::Failure> encode_png(std::span<const std::uint8_t> rgba,
                                                                   std::uint32_t width, std::uint32_t height) {
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  if (width == 0 || height == 0 || rgba.size() < stride * height) {
    return std::unexpected(std::string("PNG: неверный размер изображения"));
  }
  // Filtered rows: a filter byte, then the bytes minus the row above ("up"); the first row raw.
  std::vector<std::uint8_t> filtered((stride + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = filtered.data() + y * (stride + 1);
    const std::uint8_t* source = rgba.data() + y * stride;
    if (y == 0) {
      row[0] = 0;
      std::memcpy(row + 1, source, stride);
      continue;
    }
    row[0] = 2;
    const std::uint8_t* above = source - stride;
    for (std::size_t i = 0; i < stride; ++i) row[1 + i] = static_cast<std::uint8_t>(source[i] - above[i]);
  }
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string("PNG: zlib не запустился"));
  }
  std::vector<std::uint8_t> compressed(deflateBound(&stream, static_cast<uLong>(filtered.size())));
  stream.next_in = filtered.data();
  stream.avail_in = static_cast<uInt>(filtered.size());
  stream.next_out = compressed.data();
  stream.avail_out = static_cast<uInt>(compressed.size());
  const int status = deflate(&stream, Z_FINISH);
  const std::size_t produced = compressed.size() - stream.avail_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::unexpected(std::string("PNG: сжатие не удалось"));
  compressed.resize(produced);

  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", compressed);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace nivora::computer
