// Decoding image files for the vision requests: PNG (libpng), JPEG (libjpeg-turbo), WebP (libwebp),
// GIF (giflib, first frame) and BMP (our own reader), recognised by their first bytes. The size a
// decoded picture would take is checked from the header before any pixel buffer is allocated.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tools/vision/image.hpp"

namespace nivora::tools::vision {

enum class ImageFormat { png, jpeg, webp, gif, bmp, unknown };

// From the content, never from a file name.
[[nodiscard]] ImageFormat sniff_format(std::string_view bytes);

// What one reading call may add to the process's memory, whatever the file declares.
inline constexpr std::uint64_t kCallMemoryBudget = 256ULL << 20;
// The limit of what one decode may allocate for pixels, from the call's budget: after the decode the
// picture is flattened, turned and scaled, each step a new buffer beside the one before, and then
// encoded; the decoded buffer is the largest of them and at most three of that size live at once.
inline constexpr std::uint64_t kDecodeMemoryLimit = 80ULL << 20;
static_assert(3 * kDecodeMemoryLimit < kCallMemoryBudget);

struct DecodeFailure {
  bool over_memory_limit = false;  // the header asks for more than the limit
  std::string text;                // the decoder's own description otherwise
};

struct Decoded {
  Image image;          // 8-bit samples as the file holds them (not yet turned upright)
  int orientation = 1;  // the EXIF orientation tag, 1 when there is none
};

[[nodiscard]] std::expected<Decoded, DecodeFailure> decode_image(std::string_view bytes,
                                                                 std::uint64_t memory_limit = kDecodeMemoryLimit);

// The orientation value (1..8) of an EXIF block, which starts with the TIFF header ("II" or "MM");
// 1 when it holds none or cannot be read.
[[nodiscard]] int exif_orientation(std::string_view tiff);

}  // namespace nivora::tools::vision
