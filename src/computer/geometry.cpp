// Screen geometry: the one scale, the displays, and captures of rectangles, display areas and windows.
#include "src/computer/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/computer/screenshots.hpp"
#include "src/computer/window_records.hpp"

namespace nivora::computer {

// Converts between screen pixels and the points the tools speak, and captures parts of the screen.
// One scale, taken from the screen's DPI, applies to all displays: points are pixels divided by
// it. Monitors become ScreenDisplay records with bounds in points and sizes in pixels; the capture
// functions turn areas back into pixels, pass through capture_screen_rect, and return the pixels
// with their origin and size in points. Conversions to 32-bit pixels saturate, so extreme
// arguments cannot overflow.
double scale_from_dpi(std::optional<double> dpi) {
  // 144 DPI gives 1.5. A missing, infinite, NaN, zero or negative value falls back to 1.0, because
  // callers divide by the result.
  if (dpi && std::isfinite(*dpi) && *dpi > 0) return *dpi / 96.0;
  return 1.0;
}

double dpi_scale(const Services& services) {
  if (services.screen == nullptr) return 1.0;
  return scale_from_dpi(services.screen->dpi());
}

// Casting a double outside the target range, or NaN, to an integer is undefined behaviour in C++,
// so the limits are tested before the cast. NaN becomes 0 and 1e12 becomes 2147483647.
std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

// std::round takes halves away from zero: at scale 1.5, 7 points are 10.5 and become 11 pixels,
// and -7 points become -11.
std::int32_t to_pixels(double points, double scale) {
  return saturate_i32(std::round(points * scale));
}

namespace {

// JSON has no way to write NaN or infinity, so such a value is given as null.
Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

}  // namespace

Json bounds_json(const Rect& rect) {
  return Json{{"x", finite_or_null(rect.left)},
              {"y", finite_or_null(rect.top)},
              {"width", finite_or_null(rect.width)},
              {"height", finite_or_null(rect.height)}};
}

// Primary monitors move to the front and the others keep their order: A, B (primary), C become B =
// 0, A = 1, C = 2. Index and id are both that position, so they can change when monitors are added
// or another becomes primary.
std::vector<ScreenDisplay> displays_from_monitors(std::span<const platform::Monitor> monitors, double scale) {
  std::vector<platform::Monitor> sorted(monitors.begin(), monitors.end());
  std::stable_partition(sorted.begin(), sorted.end(), [](const platform::Monitor& m) { return m.primary; });
  std::vector<ScreenDisplay> displays;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& m = sorted[i];
    ScreenDisplay display;
    display.index = i;
    display.id = static_cast<std::uint32_t>(i);
    // Bounds are in points, while the sizes below stay in pixels. At scale 1.5 a monitor at x =
    // 1920 that is 2880 wide gets left 1280 and width 1920, with pixel_width still 2880.
    display.bounds = Rect{m.x / scale, m.y / scale, m.width / scale, m.height / scale};
    // A negative size cast to unsigned would turn into a huge number, so it becomes 0.
    display.pixel_width = m.width > 0 ? static_cast<std::uint64_t>(m.width) : 0;
    display.pixel_height = m.height > 0 ? static_cast<std::uint64_t>(m.height) : 0;
    display.is_main = m.primary;
    displays.push_back(display);
  }
  return displays;
}

std::expected<std::vector<ScreenDisplay>, base::Failure> enum_displays(const Services& services) {
  const double scale = dpi_scale(services);
  if (services.screen == nullptr) return std::unexpected(std::string(kNoDisplays));
  const auto monitors = services.screen->monitors();
  if (monitors.empty()) return std::unexpected(std::string(kNoDisplays));
  return displays_from_monitors(monitors, scale);
}

Json display_info_json(const ScreenDisplay& display) {
  // Pixels per point, so 2880 pixels over 1920 points give 1.5. A display without width reports
  // 1.0 instead of dividing by zero.
  const double backing =
      display.bounds.width > 0 ? static_cast<double>(display.pixel_width) / display.bounds.width : 1.0;
  return Json{{"index", display.index},
              {"id", display.id},
              {"is_main", display.is_main},
              {"bounds", bounds_json(display.bounds)},
              {"pixel_width", display.pixel_width},
              {"pixel_height", display.pixel_height},
              {"backing_scale", backing}};
}

// Fails only when there are no displays. A point outside them all gets the main display, or the
// first if none is main, so a result does not prove that the point lies on it.
std::expected<ScreenDisplay, base::Failure> display_for_point(std::span<const ScreenDisplay> displays, double x,
                                                              double y) {
  if (displays.empty()) return std::unexpected(std::string(kNoDisplays));
  for (const auto& d : displays) {
    // Right and bottom edges are excluded, so neighbours do not share a point: with displays at 0
    // to 1920 and 1920 to 3840, x = 1920 belongs to the second.
    if (d.bounds.left <= x && x < d.bounds.left + d.bounds.width && d.bounds.top <= y &&
        y < d.bounds.top + d.bounds.height) {
      return d;
    }
  }
  for (const auto& d : displays) {
    if (d.is_main) return d;
  }
  return displays.front();
}

bool pixel_on_a_monitor(std::span<const platform::Monitor> monitors, std::int32_t x, std::int32_t y) {
  // With no monitors known there is nothing to check against, so the point is accepted.
  if (monitors.empty()) return true;
  return std::ranges::any_of(monitors, [&](const platform::Monitor& m) {
    // The sums are made in 64 bits because the position plus the size of a monitor could overflow
    // 32.
    return static_cast<std::int64_t>(m.x) <= x && x < static_cast<std::int64_t>(m.x) + m.width &&
           static_cast<std::int64_t>(m.y) <= y && y < static_cast<std::int64_t>(m.y) + m.height;
  });
}

std::expected<std::vector<std::uint8_t>, base::Failure> capture_screen_rect(const Services& services, std::int32_t left,
                                                                            std::int32_t top, std::int32_t width,
                                                                            std::int32_t height) {
  if (width <= 0 || height <= 0) return std::unexpected(std::string(kEmptyCaptureArea));
  if (services.screen == nullptr) return std::unexpected(std::string("Не удалось получить контекст экрана"));
  // Must be a named object: it lives until the function returns, so the exclusion covers the whole
  // capture call below.
  platform::CaptureExclusionScope aside(services.exclusion);
  return services.screen->capture(left, top, width, height);
}

namespace {

// Width and height of the smallest rectangle around every monitor; none without monitors.
std::optional<std::pair<std::int32_t, std::int32_t>> screen_pixel_size(std::span<const platform::Monitor> monitors) {
  if (monitors.empty()) return std::nullopt;
  // The limits start inside out, so the first monitor replaces all four. Monitors of 1280×1024 at
  // x = -1280 and 1920×1080 at x = 0, both with y = 0, give 3200×1080.
  std::int64_t left = std::numeric_limits<std::int64_t>::max();
  std::int64_t top = left;
  std::int64_t right = std::numeric_limits<std::int64_t>::min();
  std::int64_t bottom = right;
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.x);
    top = std::min<std::int64_t>(top, m.y);
    right = std::max<std::int64_t>(right, static_cast<std::int64_t>(m.x) + m.width);
    bottom = std::max<std::int64_t>(bottom, static_cast<std::int64_t>(m.y) + m.height);
  }
  return std::pair{saturate_i32(static_cast<double>(right - left)), saturate_i32(static_cast<double>(bottom - top))};
}

}  // namespace

std::expected<CapturedArea, base::Failure> capture_display_area(const Services& services, const ScreenDisplay& display,
                                                                std::optional<Rect> area) {
  const double s = dpi_scale(services);
  std::int32_t left = to_pixels(display.bounds.left, s);
  std::int32_t top = to_pixels(display.bounds.top, s);
  std::int32_t width = 0;
  std::int32_t height = 0;
  CapturedArea captured;
  if (area) {
    // The area is relative to the display's corner. At scale 1.5 a display at 1280 points starts
    // at pixel 1920, and an area left of 100 adds 150, giving 2070. The sum is made in double and
    // saturated, as two 32-bit values could overflow.
    left = saturate_i32(static_cast<double>(left) + to_pixels(area->left, s));
    top = saturate_i32(static_cast<double>(top) + to_pixels(area->top, s));
    width = to_pixels(area->width, s);
    height = to_pixels(area->height, s);
    // A region is not clipped to its display (it may reach over several), but it is never larger
    // than the screen: beyond it there is only black, and a huge region would take gigabytes.
    if (services.screen != nullptr) {
      if (const auto screen = screen_pixel_size(services.screen->monitors())) {
        // Only the size is cut, not the position: on a 3200-pixel-wide screen a region of 10000
        // pixels becomes 3200 wide and keeps its left edge.
        width = std::min(width, screen->first);
        height = std::min(height, screen->second);
      }
    }
    // A region that covers no monitor at all holds nothing of the screen: refused like an empty one.
    if (services.screen != nullptr && width > 0 && height > 0) {
      const auto monitors = services.screen->monitors();
      const bool on_screen = std::ranges::any_of(monitors, [&](const platform::Monitor& m) {
        // The comparisons are strict, so a region that only touches a monitor's edge does not
        // count: one starting at x = 1920 misses a monitor covering 0 to 1920.
        return std::int64_t{left} < std::int64_t{m.x} + m.width && std::int64_t{left} + width > m.x &&
               std::int64_t{top} < std::int64_t{m.y} + m.height && std::int64_t{top} + height > m.y;
      });
      if (!monitors.empty() && !on_screen) {
        return std::unexpected("Область (" + plain_number(area->left) + ", " + plain_number(area->top) + ") " +
                               plain_number(area->width) + "×" + plain_number(area->height) +
                               " лежит вне экрана: снимать нечего — размеры экрана даёт get_screen_size");
      }
    }
    captured.origin_x = display.bounds.left + area->left;
    captured.origin_y = display.bounds.top + area->top;
  } else {
    // A whole display uses its stored pixel size, which avoids rounding from points. The limit is
    // applied in 64 bits before narrowing, so a large value cannot turn negative.
    width = static_cast<std::int32_t>(
        std::min<std::uint64_t>(display.pixel_width, std::numeric_limits<std::int32_t>::max()));
    height = static_cast<std::int32_t>(
        std::min<std::uint64_t>(display.pixel_height, std::numeric_limits<std::int32_t>::max()));
    captured.origin_x = display.bounds.left;
    captured.origin_y = display.bounds.top;
  }
  auto pixels = capture_screen_rect(services, left, top, width, height);
  if (!pixels) return std::unexpected(pixels.error());
  captured.pixels = std::move(*pixels);
  // The size in points comes from the pixels really captured, so a region cut to 3200 pixels at
  // scale 1.5 reports about 2133.3 points and not the width requested.
  captured.size_width = width / s;
  captured.size_height = height / s;
  captured.pixel_width = static_cast<std::uint32_t>(std::max(width, 0));
  captured.pixel_height = static_cast<std::uint32_t>(std::max(height, 0));
  return captured;
}

// Copies the window's rectangle from the screen, not the window's own contents, so another window
// lying over it appears in the picture.
std::expected<CapturedArea, base::Failure> capture_window(const Services& services, std::uint32_t window_id) {
  const double s = dpi_scale(services);
  // The id is looked up afresh, since the window may have closed after it was listed. A missing
  // handle and a handle that cannot be described give different messages.
  auto handle = hwnd_for_id(services, window_id);
  if (!handle) return std::unexpected(base::not_found(std::string(kWindowGone)));
  auto frame = describe_handle(services, *handle);
  if (!frame) return std::unexpected(std::string(kNoWindowBounds));
  // A minimised window is not on the screen: its rectangle shows other windows.
  if (frame->minimized || frame->bounds.width == 0 || frame->bounds.height == 0) {
    return std::unexpected(std::string(kNoWindowArea));
  }
  const auto width =
      static_cast<std::int32_t>(std::min<std::uint32_t>(frame->bounds.width, std::numeric_limits<std::int32_t>::max()));
  const auto height = static_cast<std::int32_t>(
      std::min<std::uint32_t>(frame->bounds.height, std::numeric_limits<std::int32_t>::max()));
  auto pixels = capture_screen_rect(services, frame->bounds.x, frame->bounds.y, width, height);
  if (!pixels) return std::unexpected(pixels.error());
  CapturedArea captured;
  captured.pixels = std::move(*pixels);
  // The frame is in pixels and the origin in points: x = 300 at scale 1.5 becomes 200, the unit
  // that click coordinates use.
  captured.origin_x = frame->bounds.x / s;
  captured.origin_y = frame->bounds.y / s;
  captured.size_width = width / s;
  captured.size_height = height / s;
  captured.pixel_width = static_cast<std::uint32_t>(width);
  captured.pixel_height = static_cast<std::uint32_t>(height);
  return captured;
}

}  // namespace nivora::computer
