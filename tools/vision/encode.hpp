// Encoding a picture for the vision requests: JPEG (libjpeg-turbo) and PNG (libpng), and the byte
// budget with its fixed order of attempts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "base/failure.hpp"
#include "tools/vision/image.hpp"

namespace nivora::tools::vision {

// The bytes of one encoded file as it is sent; width and height are the encoded picture's.
struct EncodedImage {
  std::string bytes;
  std::string mime;  // "image/png" or "image/jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What one request may carry: 2 MiB of encoded bytes.
inline constexpr std::size_t kVisionByteBudget = 2'097'152;

// JPEG bytes at a quality of 1 to 100; grey and RGB go as they are, the other layouts as RGB
// without alpha. Error: "JPEG не закодирован: <reason>".
[[nodiscard]] std::expected<std::string, base::Failure> encode_jpeg(const Image& image, int quality);
// PNG bytes with the encoder's defaults. Error: "PNG не закодирован: <reason>".
[[nodiscard]] std::expected<std::string, base::Failure> encode_png(const Image& image);

// The first encoding within `budget` bytes: PNG first when `prefer_png`, then JPEG at quality 90,
// 80 and 70 of the whole picture, then JPEG at 70 of the picture resampled to 0.8, 0.64, … of its
// size, until its longer side would fall below 256 pixels. `budget` is for tests; the tools use
// the 2 MiB of the requests.
[[nodiscard]] std::expected<EncodedImage, base::Failure> encode_for_vision(const Image& image, bool prefer_png,
                                                                           std::size_t budget = kVisionByteBudget);

}  // namespace nivora::tools::vision
