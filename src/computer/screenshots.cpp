// Screenshot targets, scaling and replies.
#include "src/computer/screenshots.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "src/computer/arguments.hpp"
#include "src/computer/png.hpp"
#include "tools/args.hpp"

namespace nivora::computer {

// Turns a tool call's arguments into captured pixels, then into a PNG and the numbers that tie it
// to the desktop. capture_screenshot_target settles what to capture, scale_screenshot shrinks and
// encodes it, and screenshot_result_json writes the reply. Rectangles are in desktop points, while
// pixel_width and pixel_height count captured pixels, so the two must not be mixed. Nothing is
// kept between calls, and a failed step hands its error straight back to the caller.
std::string plain_number(double value) {
  char buffer[400];
  // Fixed format without a precision gives the shortest digits that read back as the same double.
  // The largest doubles need 309 digits and the tiniest well over 320 decimals, which the 400
  // bytes hold.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

// The region counts from the window's top left corner and the result is in desktop points. For a
// window at (100, 50) sized 800×600, region (-20, 10) sized 100×40 loses its 20 points left of the
// window and comes back as (100, 60) sized 80×40.
std::expected<Rect, base::Failure> region_within_window(const Rect& window, const Rect& region) {
  const double right = std::min(region.left + region.width, window.width);
  const double left = region.left > 0 ? region.left : 0;
  const double clipped_width = right - left;
  const double bottom = std::min(region.top + region.height, window.height);
  const double top = region.top > 0 ? region.top : 0;
  const double clipped_height = bottom - top;
  // NaN makes both "< 1" tests false, so it needs its own checks. A remainder thinner than one
  // point counts as outside the window.
  if (clipped_width < 1 || clipped_height < 1 || std::isnan(clipped_width) || std::isnan(clipped_height)) {
    return std::unexpected("Область (" + plain_number(region.left) + ", " + plain_number(region.top) + ") " +
                           plain_number(region.width) + "×" + plain_number(region.height) + " лежит вне окна " +
                           plain_number(window.width) + "×" + plain_number(window.height) +
                           ": вместе с window_id region считается от левого верхнего угла окна");
  }
  return Rect{window.left + left, window.top + top, clipped_width, clipped_height};
}

// The region is parsed first, so a malformed one fails before anything is captured. A window_id
// then decides the target and "display" is not looked at; without it the region belongs to the
// chosen display.
std::expected<ScreenCapture, base::Failure> capture_screenshot_target(const Services& services, const Json& args) {
  std::optional<Rect> region;
  if (args.is_object()) {
    // An explicit null means the same as leaving the region out.
    if (auto it = args.find("region"); it != args.end() && !it->is_null()) {
      Rect r;
      double* fields[] = {&r.left, &r.top, &r.width, &r.height};
      const char* keys[] = {"x", "y", "width", "height"};
      for (int i = 0; i < 4; ++i) {
        auto value = tools::required_num_arg(*it, keys[i]);
        if (!value) return std::unexpected(value.error());
        *fields[i] = *value;
      }
      region = r;
    }
  }
  ScreenCapture capture;
  if (auto window_id = non_negative_integer(args, "window_id")) {
    const auto id = static_cast<std::uint32_t>(*window_id);
    const auto listed = window_list_entries(services);
    auto resolved = resolve_window_id(id, listed);
    if (!resolved) return std::unexpected(resolved.error());
    const WindowInfo& window = resolved->window;
    capture.context = window_info_json(window);
    if (!region) {
      auto area = capture_window(services, window.window_id);
      if (!area) return std::unexpected(area.error());
      capture.area = std::move(*area);
      capture.label = "window";
    } else {
      auto clipped = region_within_window(window.bounds, *region);
      if (!clipped) return std::unexpected(clipped.error());
      // A region of a window is captured from a display, picked by the centre of the clipped
      // rectangle, so a region straddling two displays goes to the one holding its middle.
      auto displays = enum_displays(services);
      if (!displays) return std::unexpected(displays.error());
      auto display =
          display_for_point(*displays, clipped->left + clipped->width * 0.5, clipped->top + clipped->height * 0.5);
      if (!display) return std::unexpected(display.error());
      // Display captures take coordinates from the display's own corner: left 2020 on a display
      // starting at 1920 becomes 100.
      const Rect relative{clipped->left - display->bounds.left, clipped->top - display->bounds.top, clipped->width,
                          clipped->height};
      auto area = capture_display_area(services, *display, relative);
      if (!area) return std::unexpected(area.error());
      capture.area = std::move(*area);
      capture.label = "region";
      // Reports the clipped rectangle, which can be smaller than the one asked for.
      capture.context["region"] = Json{{"relative_to", "window"}, {"screen", bounds_json(*clipped)}};
    }
    if (resolved->note) capture.context["note"] = *resolved->note;
    return capture;
  }
  auto displays = enum_displays(services);
  if (!displays) return std::unexpected(displays.error());
  const ScreenDisplay* chosen = nullptr;
  // An unknown index is an error rather than a silent fall back to the main display.
  if (auto index = non_negative_integer(args, "display")) {
    for (const auto& d : *displays) {
      if (d.index == *index) chosen = &d;
    }
    if (chosen == nullptr)
      return std::unexpected(base::not_found("Дисплея " + std::to_string(*index) + " нет. Вызови get_screen_size"));
  } else {
    for (const auto& d : *displays) {
      if (d.is_main && chosen == nullptr) chosen = &d;
    }
    // No display is marked as main, so the first listed stands in.
    if (chosen == nullptr) chosen = &displays->front();
  }
  auto area = capture_display_area(services, *chosen, region);
  if (!area) return std::unexpected(area.error());
  capture.area = std::move(*area);
  capture.label = region ? "region" : "display";
  capture.context = display_info_json(*chosen);
  return capture;
}

namespace {

// floor(a / b) and ceil(a / b) for non-negative integers.
std::uint64_t floor_div(std::uint64_t a, std::uint64_t b) {
  return a / b;
}
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

// Averages the box of source pixels under each target pixel. The caller guarantees non-zero widths
// and height and a buffer of width × height × 4 bytes, since nothing is checked here.
Pixels box_downscale(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                     std::uint32_t target_width) {
  // Keeps the aspect ratio: 1920×1080 at 1366 columns gives 768.375, so 768 rows. A very flat
  // image still gets one row.
  const auto target_height = static_cast<std::uint32_t>(
      std::max(1.0, std::round(static_cast<double>(height) * target_width / static_cast<double>(width))));
  Pixels out{std::vector<std::uint8_t>(static_cast<std::size_t>(target_width) * target_height * 4, 0), target_width,
             target_height};
  std::vector<std::uint32_t> x0s(target_width), x1s(target_width);
  for (std::uint32_t c = 0; c < target_width; ++c) {
    // Start rounds down and end rounds up, so neighbouring boxes may share a column: 5 columns
    // into 2 give [0, 3) and [2, 5). The 64-bit product avoids overflow, and x0 + 1 keeps a box
    // from being empty, which would make the later division one by zero.
    x0s[c] = static_cast<std::uint32_t>(floor_div(static_cast<std::uint64_t>(c) * width, target_width));
    x1s[c] = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        width, std::max<std::uint64_t>(ceil_div(static_cast<std::uint64_t>(c + 1) * width, target_width), x0s[c] + 1)));
  }
  for (std::uint32_t r = 0; r < target_height; ++r) {
    const auto y0 = static_cast<std::uint32_t>(floor_div(static_cast<std::uint64_t>(r) * height, target_height));
    const auto y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        height, std::max<std::uint64_t>(ceil_div(static_cast<std::uint64_t>(r + 1) * height, target_height), y0 + 1)));
    for (std::uint32_t c = 0; c < target_width; ++c) {
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x0s[c]) * 4;
        for (std::uint32_t x = x0s[c]; x < x1s[c]; ++x, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += p[3];
        }
      }
      const std::uint32_t count = (y1 - y0) * (x1s[c] - x0s[c]);
      std::uint8_t* o = out.rgba.data() + (static_cast<std::size_t>(r) * target_width + c) * 4;
      // Integer division drops the fraction: 255 and 254 average to 254.
      for (int k = 0; k < 4; ++k) o[k] = static_cast<std::uint8_t>(sum[k] / count);
    }
  }
  return out;
}

std::expected<ScaledScreenshot, base::Failure> scale_screenshot(const ScreenCapture& capture,
                                                                std::optional<double> max_width) {
  const std::uint32_t w = capture.area.pixel_width;
  const std::uint32_t h = capture.area.pixel_height;
  double requested =
      max_width ? std::min(std::clamp(*max_width, 200.0, 8000.0), static_cast<double>(w)) : capture.area.size_width;
  // std::max below would pass a NaN through, and converting it to an integer is undefined.
  if (std::isnan(requested)) requested = 1;
  requested = std::round(std::max(requested, 1.0));
  const auto target =
      requested >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(requested);
  // Both checks must precede box_downscale, which divides by the width and reads the buffer
  // without looking at its size.
  if (w == 0 || h == 0) return std::unexpected(std::string("Пустой снимок экрана"));
  const std::uint64_t expected_bytes = static_cast<std::uint64_t>(w) * h * 4;
  if (capture.area.pixels.size() < expected_bytes) {
    return std::unexpected("Снимок повреждён: " + std::to_string(capture.area.pixels.size()) + " байт вместо " +
                           std::to_string(expected_bytes));
  }
  Pixels smaller;
  std::uint32_t width = w;
  std::uint32_t height = h;
  // A target at or above the captured width leaves the pixels as they are, and the encoder reads
  // them in place without a copy.
  if (target < w) {
    smaller = box_downscale(capture.area.pixels, w, h, target);
    width = smaller.width;
    height = smaller.height;
  }
  auto png = encode_png(
      target < w ? std::span<const std::uint8_t>(smaller.rgba) : std::span<const std::uint8_t>(capture.area.pixels),
      width, height);
  if (!png) return std::unexpected(png.error());
  ScaledScreenshot shot;
  shot.png = std::move(*png);
  shot.origin_x = capture.area.origin_x;
  shot.origin_y = capture.area.origin_y;
  shot.size_width = capture.area.size_width;
  shot.size_height = capture.area.size_height;
  // Desktop points per image pixel, taken from the final width: 1920 points shown in 960 pixels
  // give 2, so image column 100 lies 200 points right of origin_x.
  shot.point_scale = width != 0 ? capture.area.size_width / width : 1.0;
  shot.width = width;
  shot.height = height;
  return shot;
}

// Width and height are image pixels, while click_origin and click_size are desktop points. The PNG
// bytes are not part of this JSON.
Json screenshot_result_json(const ScaledScreenshot& shot, const std::string& label, const Json& context) {
  return Json{{"width", shot.width},
              {"height", shot.height},
              {"captured", label},
              {"click_origin", Json{{"x", shot.origin_x}, {"y", shot.origin_y}}},
              {"click_size", Json{{"width", shot.size_width}, {"height", shot.size_height}}},
              {"point_scale", shot.point_scale},
              {"context", context}};
}

}  // namespace nivora::computer
