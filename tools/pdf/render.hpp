// PDF pages as RGBA bitmaps on white, at a resolution and within a size limit, for text recognition.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace nivora::tools::pdf {

struct RenderedPage {
  std::uint32_t page = 0;  // 1-based
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, R G B A, every pixel opaque
};

// Pages in the order asked (a repeated number is rendered again). `dpi` is held in 72..400 and
// `max_side` in 1..8192; the longer side never exceeds `max_side` and the aspect ratio is kept.
[[nodiscard]] std::expected<std::vector<RenderedPage>, base::Failure> render_pdf_pages(
    std::string_view path, const std::vector<std::uint32_t>& pages, unsigned dpi, unsigned max_side);

// The pixel size of a page of `width` × `height` points (after its rotation).
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] PixelSize render_pixel_size(double width_points, double height_points, unsigned dpi, unsigned max_side);

// Every pixel blended onto white; opaque pixels stay as they are.
void flatten_on_white(std::vector<std::uint8_t>& rgba);

// Bilinear resampling of an RGBA bitmap to exactly `width` × `height`.
[[nodiscard]] std::vector<std::uint8_t> resample_bilinear(const std::vector<std::uint8_t>& rgba, std::uint32_t from_w,
                                                          std::uint32_t from_h, std::uint32_t width,
                                                          std::uint32_t height);

// "страница", "страницы" or "страниц" for a count.
[[nodiscard]] std::string pages_noun(std::uint64_t count);

}  // namespace nivora::tools::pdf
