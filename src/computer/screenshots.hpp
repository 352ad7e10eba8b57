// Screenshots: the capture target of a tool call (a display, a window, a region of either), the
// downscaled PNG and the numbers that map an image pixel back to a desktop point.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "src/computer/geometry.hpp"
#include "src/computer/window_records.hpp"

namespace nivora::computer {

struct ScreenCapture {
  CapturedArea area;
  std::string label;  // "display", "region" or "window"
  Json context;
};

struct ScaledScreenshot {
  std::vector<std::uint8_t> png;
  double origin_x = 0;
  double origin_y = 0;
  double size_width = 0;
  double size_height = 0;
  double point_scale = 1.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The region clipped to the window, in desktop points, or the "Область (" message.
[[nodiscard]] std::expected<Rect, base::Failure> region_within_window(const Rect& window, const Rect& region);
[[nodiscard]] std::expected<ScreenCapture, base::Failure> capture_screenshot_target(const Services& services,
                                                                                    const Json& args);
// The RGBA pixels shrunk to `width` columns with a box filter (never enlarged).
struct Pixels {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] Pixels box_downscale(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t target_width);
[[nodiscard]] std::expected<ScaledScreenshot, base::Failure> scale_screenshot(const ScreenCapture& capture,
                                                                              std::optional<double> max_width);
[[nodiscard]] Json screenshot_result_json(const ScaledScreenshot& shot, const std::string& label, const Json& context);

// 100.0 → "100", 0.5 → "0.5": the shortest decimal form, never an exponent.
[[nodiscard]] std::string plain_number(double value);

}  // namespace nivora::computer
