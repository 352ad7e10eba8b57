// Pictures and image files made in the tests: painted RGB(A) pictures, JPEG files with an EXIF
// orientation tag, PNG headers that claim any size, BMP, GIF and WebP files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>

#include <webp/encode.h>

#include "tools/vision/encode.hpp"
#include "tools/vision/image.hpp"

namespace nivora::tools::vision::testing {

using Paint = std::function<void(std::uint32_t x, std::uint32_t y, std::uint8_t* pixel)>;

inline Image painted(std::uint32_t width, std::uint32_t height, std::uint8_t channels, const Paint& paint) {
  Image image{width, height, channels, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * channels)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x)
      paint(x, y, &image.pixels[(static_cast<std::size_t>(y) * width + x) * channels]);
  }
  return image;
}

// Four quadrants: red top left, green top right, blue bottom left, white bottom right.
inline Image quadrants(std::uint32_t width, std::uint32_t height) {
  return painted(width, height, 3, [=](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
    const bool right = x >= width / 2, bottom = y >= height / 2;
    p[0] = (!right && !bottom) || (right && bottom) ? 255 : 0;
    p[1] = (right && !bottom) || (right && bottom) ? 255 : 0;
    p[2] = (!right && bottom) || (right && bottom) ? 255 : 0;
  });
}

// Pseudo-random noise: what no encoder can make small.
inline Image noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1) {
  std::uint32_t state = seed;
  return painted(width, height, 3, [&](std::uint32_t, std::uint32_t, std::uint8_t* p) {
    for (int c = 0; c < 3; ++c) {
      state = state * 1664525u + 1013904223u;
      p[c] = static_cast<std::uint8_t>(state >> 24);
    }
  });
}

inline void put_u16le(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put_u32le(std::string& s, std::uint32_t v) {
  put_u16le(s, v & 0xFFFF);
  put_u16le(s, v >> 16);
}
inline void put_u32be(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

// The TIFF block of an EXIF segment holding only the orientation tag.
inline std::string exif_tiff(int orientation, bool big_endian = false) {
  std::string t;
  if (big_endian) {
    t = std::string("MM\0\x2a\0\0\0\x08", 8);
    t += std::string("\0\x01", 2);
    t += std::string("\x01\x12\0\x03\0\0\0\x01", 8);
    t += static_cast<char>(0);
    t += static_cast<char>(orientation);
    t += std::string("\0\0", 2);
  } else {
    t = std::string("II\x2a\0\x08\0\0\0", 8);
    put_u16le(t, 1);
    put_u16le(t, 0x0112);
    put_u16le(t, 3);
    put_u32le(t, 1);
    put_u16le(t, static_cast<unsigned>(orientation));
    put_u16le(t, 0);
  }
  put_u32le(t, 0);
  return t;
}

// A JPEG of the picture with an APP1 EXIF segment right after its start marker.
inline std::string jpeg_with_orientation(const Image& image, int orientation, int quality = 90) {
  std::string jpeg = encode_jpeg(image, quality).value();
  const std::string tiff = exif_tiff(orientation);
  std::string segment = "\xFF\xE1";
  const std::size_t length = 2 + 6 + tiff.size();
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  segment += std::string("Exif\0\0", 6) + tiff;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  put_u32be(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  put_u32be(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

// A PNG whose header claims `width` × `height` RGBA pixels, with a tiny broken body.
inline std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put_u32be(ihdr, width);
  put_u32be(ihdr, height);
  ihdr += std::string("\x08\x06\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
         png_chunk("IDAT", std::string("\x78\x9c\x03\0", 4)) + png_chunk("IEND", "");
}

// An uncompressed bottom-up 24-bit BMP, or one that claims another size than the pixels it has.
inline std::string bmp_of(const Image& rgb, std::int32_t claimed_width = 0, std::int32_t claimed_height = 0) {
  const std::uint32_t stride = (rgb.width * 3 + 3) / 4 * 4;
  std::string out = "BM";
  put_u32le(out, 54 + stride * rgb.height);
  put_u32le(out, 0);
  put_u32le(out, 54);
  put_u32le(out, 40);
  put_u32le(out, static_cast<std::uint32_t>(claimed_width != 0 ? claimed_width : static_cast<std::int32_t>(rgb.width)));
  put_u32le(out,
            static_cast<std::uint32_t>(claimed_height != 0 ? claimed_height : static_cast<std::int32_t>(rgb.height)));
  put_u16le(out, 1);
  put_u16le(out, 24);
  for (int i = 0; i < 6; ++i) put_u32le(out, 0);
  for (std::uint32_t row = 0; row < rgb.height; ++row) {
    const std::uint32_t y = rgb.height - 1 - row;
    std::string line;
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      const std::uint8_t* p = &rgb.pixels[(static_cast<std::size_t>(y) * rgb.width + x) * 3];
      line += static_cast<char>(p[2]);
      line += static_cast<char>(p[1]);
      line += static_cast<char>(p[0]);
    }
    line.resize(stride, '\0');
    out += line;
  }
  return out;
}

// A GIF of one frame in two colours (index 0 transparent when `transparent`), `width` × `height`
// on a screen of the same size, pixels given by `on` (index 1 where true).
inline std::string gif_of(std::uint16_t width, std::uint16_t height, const std::function<bool(int, int)>& on,
                          bool transparent, std::uint16_t screen_width = 0, std::uint16_t screen_height = 0) {
  std::string out = "GIF89a";
  put_u16le(out, screen_width != 0 ? screen_width : width);
  put_u16le(out, screen_height != 0 ? screen_height : height);
  out += std::string("\x80\0\0", 3);          // global table of two colours
  out += std::string("\0\0\0\xFF\x80\0", 6);  // black, orange-red
  if (transparent) out += std::string("\x21\xF9\x04\x01\0\0\0\0", 8);
  out += ",";
  put_u16le(out, 0);
  put_u16le(out, 0);
  put_u16le(out, width);
  put_u16le(out, height);
  out += static_cast<char>(0);
  // LZW with a minimum code size of 2, a clear code before every pixel so that codes stay 3 bits wide.
  out += static_cast<char>(2);
  std::string data;
  std::uint32_t bits = 0;
  int count = 0;
  const auto emit = [&](unsigned code) {
    bits |= code << count;
    count += 3;
    while (count >= 8) {
      data += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      emit(4);
      emit(on(x, y) ? 1 : 0);
    }
  }
  emit(5);
  if (count > 0) data += static_cast<char>(bits & 0xFF);
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    out += static_cast<char>(block.size());
    out += block;
  }
  out += static_cast<char>(0);
  out += ";";
  return out;
}

inline std::string webp_of(const Image& rgba) {
  std::uint8_t* output = nullptr;
  const std::size_t size =
      rgba.channels == 4
          ? WebPEncodeLosslessRGBA(rgba.pixels.data(), static_cast<int>(rgba.width), static_cast<int>(rgba.height),
                                   static_cast<int>(rgba.row_bytes()), &output)
          : WebPEncodeLosslessRGB(rgba.pixels.data(), static_cast<int>(rgba.width), static_cast<int>(rgba.height),
                                  static_cast<int>(rgba.row_bytes()), &output);
  std::string out(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  return out;
}

inline const std::uint8_t* pixel_at(const Image& image, std::uint32_t x, std::uint32_t y) {
  return &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * image.channels];
}

}  // namespace nivora::tools::vision::testing
