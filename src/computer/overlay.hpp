// The control overlay: a transparent, click-through window over the whole desktop in which the page
// draws the agent's cursor. The core owns the window and its geometry, forwards the cursor, and hides
// the window while the agent's own captures run (X11 has no capture-exclusion flag).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "src/computer/services.hpp"
#include "src/platform/shell.hpp"

namespace nivora::computer {

inline constexpr std::string_view kOverlayLabel = "control-overlay";

// Monitors in physical pixels with their scale factors.
struct OverlayMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

struct OverlayGeometry {
  std::int32_t window_x = 0;
  std::int32_t window_y = 0;
  std::uint32_t window_width = 0;
  std::uint32_t window_height = 0;
  nlohmann::json layout;  // {mainLeft, mainSafeTop, mainTop, mainWidth}
  double origin_x = 0;
  double origin_y = 0;
  double scale = 1.0;  // the main display's
};

// Without a compositor the page draws the frame and the status label opaque, in these parts of the
// window only, and nothing else of the layer may reach the screen: the frame along the window's four
// sides and the label's box at the top centre of the main display (window pixels).
inline constexpr double kUncompositedFrame = 4;         // logical pixels
inline constexpr double kUncompositedLabelWidth = 340;  // the page's label box, logical pixels
inline constexpr double kUncompositedLabelHeight = 30;
inline constexpr double kUncompositedLabelTop = 14;  // below the main display's safe top
[[nodiscard]] std::vector<platform::ShapeRect> overlay_uncomposited_shape(const OverlayGeometry& geometry);

// The window over the bounding box of all monitors and the main display inside it; `main` indexes
// the primary monitor (the first one when none is known as primary).
[[nodiscard]] std::optional<OverlayGeometry> overlay_geometry(std::span<const OverlayMonitor> monitors,
                                                              std::size_t main);
// "window.__overlayLayout = {…};"
[[nodiscard]] std::string overlay_layout_script(const nlohmann::json& layout);

class OverlayController final : public platform::CaptureExclusion {
 public:
  using Emit = std::function<void(std::string_view event, const nlohmann::json& payload)>;
  using Monitors = std::function<std::vector<OverlayMonitor>()>;

  // `emit` sends an event to the overlay window only; `monitors` lists the desktop (primary first
  // when there is one).
  OverlayController(platform::Shell& shell, Emit emit, Monitors monitors, Sleep sleep = {});

  // set_control_overlay: shows (building or reusing the window) or hides the overlay.
  [[nodiscard]] std::expected<void, base::Failure> activate();
  void deactivate();
  // move_agent_cursor: the point in desktop points, sent relative to the overlay.
  void move_cursor(double x, double y, const nlohmann::json& kind);

  void before_capture() override;
  void after_capture() override;

  // How long the screen takes to show what was under the window once it is hidden.
  static constexpr std::chrono::milliseconds kStepAsideSettle{60};

 private:
  bool on_ui(const std::function<void()>& work);

  platform::Shell& shell_;
  Emit emit_;
  Monitors monitors_;
  Sleep sleep_;
  std::mutex origin_mutex_;
  double origin_x_ = 0;
  double origin_y_ = 0;
  std::atomic<bool> built_{false};
  std::atomic<bool> active_{false};
  std::mutex aside_mutex_;  // captures that hold the window aside; the first hides it, the last restores it
  int aside_ = 0;
  bool hidden_for_capture_ = false;
};

// The overlay's monitors: the desktop's monitors, all at the one scale of the coordinate model.
[[nodiscard]] std::vector<OverlayMonitor> overlay_monitors(platform::Screen* screen);

}  // namespace nivora::computer
