// The screen of the desktop: its monitors, its DPI setting, its pixels and where the pointer is.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nivora::platform {

// One monitor, in physical pixels of the desktop (origin at the top-left corner of the screen).
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // The monitors in the system's order; empty when none can be read.
  [[nodiscard]] virtual std::vector<Monitor> monitors() = 0;
  // The desktop's DPI setting (96 is 100 %); none when the desktop sets none.
  [[nodiscard]] virtual std::optional<double> dpi() = 0;
  // The pixels of a desktop rectangle as R, G, B, A (A = 255), rows top to bottom; parts of the
  // rectangle outside the screen are black. The error is a sentence for the model.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> capture(std::int32_t left,
                                                                                      std::int32_t top,
                                                                                      std::int32_t width,
                                                                                      std::int32_t height) = 0;
  // Where the pointer is, in physical pixels; none when it cannot be read.
  [[nodiscard]] virtual std::optional<PixelPoint> pointer() = 0;
  // Whether the left, right or middle button is down now, as the display server knows it; none when
  // it cannot be read.
  [[nodiscard]] virtual std::optional<bool> pointer_button_down() { return std::nullopt; }
};

// The X11 screen: RandR monitors, Xft.dpi from the resource database, MIT-SHM (else GetImage) capture.
// Connects lazily; without a display every answer is empty or an error.
[[nodiscard]] std::shared_ptr<Screen> create_x11_screen();

}  // namespace nivora::platform
