// A screen for tests: monitors, DPI and pointer as the test sets them; captures read a painted desktop.
#pragma once

#include <array>
#include <functional>
#include <mutex>

#include "src/platform/screen.hpp"

namespace nivora::platform {

// Answers screen queries with values a test sets, and builds captures pixel by pixel from the
// painter. Setters and queries share one mutex, so a change shows from the next call on. Each
// capture is counted and its rectangle recorded before anything can fail.
class FakeScreen final : public Screen {
 public:
  // The colour of a desktop pixel (R, G, B); black by default.
  using Painter = std::function<std::array<std::uint8_t, 3>(std::int32_t x, std::int32_t y)>;

  std::vector<Monitor> monitors() override {
    std::lock_guard lock(mutex_);
    return monitors_;
  }
  std::optional<double> dpi() override {
    std::lock_guard lock(mutex_);
    return dpi_;
  }
  std::optional<PixelPoint> pointer() override {
    std::lock_guard lock(mutex_);
    return pointer_;
  }
  std::optional<bool> pointer_button_down() override {
    std::lock_guard lock(mutex_);
    return button_down_;
  }
  std::expected<std::vector<std::uint8_t>, std::string> capture(std::int32_t left, std::int32_t top, std::int32_t width,
                                                                std::int32_t height) override {
    std::lock_guard lock(mutex_);
    ++captures_;
    captured_.push_back({left, top, width, height});
    // Stays in force for later captures until fail_captures is given none.
    if (failure_) return std::unexpected(*failure_);
    // Four bytes a pixel, so 2 by 3 takes 24. The cast comes first so that the product is computed
    // in size_t rather than 32 bits; width and height must not be negative.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        // The painter gets desktop coordinates: in a capture at 100,50 the pixel x = 2, y = 1 asks
        // for 102,51. It runs with the mutex held, so it must not call this object.
        const auto rgb = painter_ ? painter_(left + x, top + y) : std::array<std::uint8_t, 3>{0, 0, 0};
        // Rows follow each other without padding: at width 10, x = 2, y = 1 starts at byte (10 +
        // 2) * 4 = 48.
        auto* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        p[0] = rgb[0];
        p[1] = rgb[1];
        p[2] = rgb[2];
        p[3] = 255;
      }
    }
    return pixels;
  }

  void set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
  }
  void set_dpi(std::optional<double> dpi) {
    std::lock_guard lock(mutex_);
    dpi_ = dpi;
  }
  void set_button_down(std::optional<bool> down) {
    std::lock_guard lock(mutex_);
    button_down_ = down;
  }
  void set_pointer(std::optional<PixelPoint> pointer) {
    std::lock_guard lock(mutex_);
    pointer_ = pointer;
  }
  void set_painter(Painter painter) {
    std::lock_guard lock(mutex_);
    painter_ = std::move(painter);
  }
  void fail_captures(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  int captures() {
    std::lock_guard lock(mutex_);
    return captures_;
  }
  // Each capture's left, top, width, height.
  std::vector<std::array<std::int32_t, 4>> captured() {
    std::lock_guard lock(mutex_);
    return captured_;
  }

 private:
  std::mutex mutex_;
  std::vector<Monitor> monitors_{Monitor{0, 0, 1920, 1080, true}};
  // None until a test sets it, so callers meet an unknown DPI by default.
  std::optional<double> dpi_;
  std::optional<PixelPoint> pointer_;
  // Starts as known and not pressed; none stands for a state that cannot be told.
  std::optional<bool> button_down_ = false;
  Painter painter_;
  std::optional<std::string> failure_;
  int captures_ = 0;
  std::vector<std::array<std::int32_t, 4>> captured_;
};

}  // namespace nivora::platform
