// The coordinate model of the computer tools (points: physical pixels divided by the primary
// display's scale, origin at its top-left corner), the displays, and pixel captures of the desktop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "src/computer/services.hpp"

namespace nivora::computer {

using Json = nlohmann::json;

// left, top, width, height in points.
struct Rect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

// The Xft.dpi setting ÷ 96; 1.0 when there is none (or it is not positive).
[[nodiscard]] double scale_from_dpi(std::optional<double> dpi);
[[nodiscard]] double dpi_scale(const Services& services);

// Points to pixels: round half away from zero, saturated to int32, NaN gives 0.
[[nodiscard]] std::int32_t to_pixels(double points, double scale);
[[nodiscard]] std::int32_t saturate_i32(double value);

// {x, y, width, height}; a non-finite number is written as null.
[[nodiscard]] Json bounds_json(const Rect& rect);

struct ScreenDisplay {
  std::uint64_t index = 0;
  Rect bounds;
  std::uint64_t pixel_width = 0;
  std::uint64_t pixel_height = 0;
  std::uint32_t id = 0;
  bool is_main = false;
};

// The displays from monitors at a scale: the primary one first, the others in the system's order.
[[nodiscard]] std::vector<ScreenDisplay> displays_from_monitors(std::span<const platform::Monitor> monitors,
                                                                double scale);
[[nodiscard]] std::expected<std::vector<ScreenDisplay>, base::Failure> enum_displays(const Services& services);
[[nodiscard]] Json display_info_json(const ScreenDisplay& display);
[[nodiscard]] std::expected<ScreenDisplay, base::Failure> display_for_point(std::span<const ScreenDisplay> displays,
                                                                            double x, double y);

// True when the physical pixel lies on one of the monitors (all points pass when none can be read).
[[nodiscard]] bool pixel_on_a_monitor(std::span<const platform::Monitor> monitors, std::int32_t x, std::int32_t y);

struct CapturedArea {
  std::vector<std::uint8_t> pixels;  // RGBA rows top to bottom
  double origin_x = 0;
  double origin_y = 0;
  double size_width = 0;
  double size_height = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
};

// The pixels of a desktop rectangle with the excluded windows stepped aside.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, base::Failure> capture_screen_rect(
    const Services& services, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height);
// An area of a display (points relative to its top-left corner), or the whole display.
[[nodiscard]] std::expected<CapturedArea, base::Failure> capture_display_area(const Services& services,
                                                                              const ScreenDisplay& display,
                                                                              std::optional<Rect> area);
// The frame of a window, found again by its id.
[[nodiscard]] std::expected<CapturedArea, base::Failure> capture_window(const Services& services,
                                                                        std::uint32_t window_id);

inline constexpr std::string_view kNoDisplays = "Дисплеи не найдены";
inline constexpr std::string_view kEmptyCaptureArea = "Пустая область захвата";
inline constexpr std::string_view kWindowGone = "Окно больше не существует. Вызови list_windows заново";
inline constexpr std::string_view kNoWindowBounds = "Не удалось определить границы окна";
inline constexpr std::string_view kNoWindowArea = "Окно свёрнуто или не имеет площади";

}  // namespace nivora::computer
