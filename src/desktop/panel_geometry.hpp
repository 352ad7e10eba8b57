// Geometry of the floating panel and its menu: where they go, in logical pixels of the panel's monitor.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/desktop/panel_prefs.hpp"

namespace nivora::desktop {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// The panel's monitor (full bounds) and its outer frame, both logical.
struct PanelGeometry {
  std::string monitor_key;
  Rect monitor;
  double scale = 1.0;
  Rect frame;
};

inline constexpr double kPanelMargin = 12;
inline constexpr double kDefaultRightGap = 12;
inline constexpr double kDefaultBottomGap = 64;
inline constexpr double kPanelWidth = 300;
inline constexpr double kPanelHeight = 96;
inline constexpr double kSplashWidth = 272;
inline constexpr double kSplashHeight = 164;
inline constexpr double kSnapDistance = 24;

// "<name>:<width>x<height>" of the physical size; "unnamed:..." without a name.
[[nodiscard]] std::string monitor_key(std::string_view name, std::uint32_t width, std::uint32_t height);

// Logical to physical: times the scale, rounded with halves away from zero, saturated to 32 bits
// (positions signed, sizes 0 to 2^32-1); a value that is not a number gives 0.
[[nodiscard]] std::int32_t physical_position(double logical, double scale);
[[nodiscard]] std::uint32_t physical_size(double logical, double scale);

struct Bounds {
  double low_x = 0;
  double high_x = 0;
  double low_y = 0;
  double high_y = 0;
  [[nodiscard]] Point clamp(Point p) const;
};
// The corners a panel of `width` x `height` may take: 12 from every edge; high never below low.
[[nodiscard]] Bounds panel_bounds(const PanelGeometry& g, double width, double height);

// The saved place on this monitor, else 12 from the right and 64 from the bottom; clamped.
[[nodiscard]] Point panel_home_position(const PanelGeometry& g, const PanelPrefs& prefs, double width, double height);
// Centred on the monitor, clamped (the launch splash).
[[nodiscard]] Point centered_position(const PanelGeometry& g, double width, double height);
// After a drag: clamped, then snapped to a margin line within 24 px (ties to the left or top).
[[nodiscard]] Point snap_panel_position(const PanelGeometry& g);
[[nodiscard]] NormalizedPosition to_normalized_position(const PanelGeometry& g, Point corner);

// The edges that stay put while the panel changes size; decided by the first resize after a clear.
class PanelAnchor {
 public:
  [[nodiscard]] Point resize_position(const PanelGeometry& g, double width, double height);
  void clear();

 private:
  struct Edges {
    bool right = false;
    bool bottom = false;
  };
  std::mutex mutex_;
  std::optional<Edges> edges_;
};

// Which side pop-overs of the panel open on: above when the frame's centre is below the monitor's
// centre, pinned right when it is right of it (strictly).
struct PopoverSide {
  bool above = false;
  bool pin_right = false;
};
[[nodiscard]] PopoverSide popover_side(const PanelGeometry& g);

// The panel's visible body inside its window: 16 left and right, 10 at the top, 26 at the bottom.
[[nodiscard]] Rect panel_body(const Rect& frame);
// The menu window's frame for a reported window size, kept 12 inside `area`.
[[nodiscard]] Rect menu_window_frame(const Rect& body, const Rect& area, bool above, bool pin_right, double width,
                                     double height);
[[nodiscard]] inline double menu_top_margin(bool above) {
  return above ? 10 : 8;
}
[[nodiscard]] inline double menu_bottom_margin(bool above) {
  return above ? 8 : 26;
}

// Easing of the panel's glides, for u in [0, 1].
[[nodiscard]] double ease_out_cubic(double u);
[[nodiscard]] double ease_in_out_cubic(double u);

}  // namespace nivora::desktop
