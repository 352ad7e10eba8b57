// Decoded pictures for the vision requests: 8-bit samples, the turns and mirrors of an orientation
// tag, cropping, flattening onto white, and Catmull-Rom resampling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools::vision {

// Interleaved 8-bit samples, rows from the top: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] bool has_alpha() const { return channels == 2 || channels == 4; }
  [[nodiscard]] std::size_t row_bytes() const { return static_cast<std::size_t>(width) * channels; }
};

// The picture upright for an EXIF orientation value (1 to 8); other values leave it as it is.
[[nodiscard]] Image apply_orientation(Image image, int orientation);
// A clockwise turn by 90, 180 or 270 degrees; 0 gives the picture back.
[[nodiscard]] Image rotate_clockwise(Image image, int degrees);
// The rectangle (left, top, width, height), which must lie inside the picture.
[[nodiscard]] Image crop(const Image& image, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                         std::uint32_t height);

// Without an alpha channel: each pixel composited onto white, c' = (c·a + 255·(255 − a) + 127) / 255.
[[nodiscard]] Image flatten_on_white(Image image);

// Exactly `width` × `height` (each at least 1) through a separable Catmull-Rom filter, stretched by
// the ratio when shrinking so that every source pixel counts. Large pictures use several threads.
[[nodiscard]] Image resample_catmull_rom(const Image& image, std::uint32_t width, std::uint32_t height);

// The size rule of the vision requests: 12,600,000 pixels and 65,535 on the longer side.
inline constexpr std::uint64_t kPixelCeiling = 12'600'000;
inline constexpr std::uint32_t kSideCeiling = 65'535;
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
// The size a picture of `width` × `height` is brought to under the ceiling (itself when within).
[[nodiscard]] Size pixel_ceiling_size(std::uint32_t width, std::uint32_t height);
// The picture under the ceiling, with the trace note "<W>×<H> больше потолка — уменьшаю до <w>×<h>".
[[nodiscard]] Image fit_pixel_ceiling(Image image);

// round(v) with halves away from zero, held in 0..4,294,967,295, and a value below 2 made 1.
[[nodiscard]] std::uint32_t scaled_side(double value);

}  // namespace nivora::tools::vision
