// The placement rules of the floating panel and its menu.
#include "src/desktop/panel_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nivora::desktop {

// The size is part of the key, so one monitor keeps a separate position for each resolution.
// Nameless monitors of equal size share a key such as "unnamed:1920x1080".
std::string monitor_key(std::string_view name, std::uint32_t width, std::uint32_t height) {
  std::string key = name.empty() ? std::string("unnamed") : std::string(name);
  return key + ":" + std::to_string(width) + "x" + std::to_string(height);
}

std::int32_t physical_position(double logical, double scale) {
  // For example, 10 at scale 1.25 is 12.5 and becomes 13, while -10 becomes -13. The range checks
  // below must precede the cast, which is undefined for values that do not fit.
  const double value = std::round(logical * scale);  // halves away from zero
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::uint32_t physical_size(double logical, double scale) {
  const double value = std::round(logical * scale);
  // A negative size has no unsigned form, so it collapses to 0 together with NaN.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

Point Bounds::clamp(Point p) const {
  return Point{std::min(std::max(low_x, p.x), high_x), std::min(std::max(low_y, p.y), high_y)};
}

Bounds panel_bounds(const PanelGeometry& g, double width, double height) {
  Bounds b;
  b.low_x = g.monitor.x + kPanelMargin;
  // For a panel too large for the monitor the upper limit falls back to the lower one, so the
  // range never inverts and the panel sits at the top left margin.
  b.high_x = std::max(g.monitor.x + g.monitor.width - width - kPanelMargin, b.low_x);
  b.low_y = g.monitor.y + kPanelMargin;
  b.high_y = std::max(g.monitor.y + g.monitor.height - height - kPanelMargin, b.low_y);
  return b;
}

Point panel_home_position(const PanelGeometry& g, const PanelPrefs& prefs, double width, double height) {
  Point corner;
  if (auto it = prefs.positions.find(g.monitor_key); it != prefs.positions.end()) {
    // Stored fractions are of the whole monitor, not of the free space, and ignore the panel's
    // size. On a 1920 wide monitor 0.75 gives 1440, where a 600 wide panel would stick out, hence
    // the clamp at the end.
    corner = Point{g.monitor.x + g.monitor.width * it->second.x, g.monitor.y + g.monitor.height * it->second.y};
  } else {
    corner = Point{g.monitor.x + g.monitor.width - width - kDefaultRightGap,
                   g.monitor.y + g.monitor.height - height - kDefaultBottomGap};
  }
  return panel_bounds(g, width, height).clamp(corner);
}

Point centered_position(const PanelGeometry& g, double width, double height) {
  const Point corner{g.monitor.x + (g.monitor.width - width) / 2, g.monitor.y + (g.monitor.height - height) / 2};
  return panel_bounds(g, width, height).clamp(corner);
}

namespace {

double snap_axis(double p, double low, double origin, double size, double frame_size) {
  const double near = p - low;
  const double far = (origin + size - kPanelMargin) - (p + frame_size);
  // When both edges are within reach the nearer one wins, and a tie goes to the low edge.
  if (near <= kSnapDistance && near <= far) return low;
  if (far <= kSnapDistance) return origin + size - frame_size - kPanelMargin;
  return p;
}

}  // namespace

Point snap_panel_position(const PanelGeometry& g) {
  const Bounds b = panel_bounds(g, g.frame.width, g.frame.height);
  // Clamping first brings a panel dragged past an edge back into range before distances are
  // measured. The axes then snap independently, so a panel near a corner can snap to both edges.
  const Point p = b.clamp(Point{g.frame.x, g.frame.y});
  return Point{snap_axis(p.x, b.low_x, g.monitor.x, g.monitor.width, g.frame.width),
               snap_axis(p.y, b.low_y, g.monitor.y, g.monitor.height, g.frame.height)};
}

NormalizedPosition to_normalized_position(const PanelGeometry& g, Point corner) {
  // A zero-sized monitor can yield 0/0, and `std::clamp` would let that NaN through into the
  // stored position, so it is replaced by 0.
  auto fraction = [](double value) { return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0); };
  return NormalizedPosition{fraction((corner.x - g.monitor.x) / g.monitor.width),
                            fraction((corner.y - g.monitor.y) / g.monitor.height)};
}

Point PanelAnchor::resize_position(const PanelGeometry& g, double width, double height) {
  Edges edges;
  {
    std::lock_guard lock(mutex_);
    // The edges are chosen on the first resize and kept until `clear()`, so a run of resizes
    // cannot switch sides as the panel's centre moves. An exactly centred panel holds its left and
    // top edges.
    if (!edges_) {
      edges_ = Edges{g.monitor.x + g.monitor.width / 2 < g.frame.x + g.frame.width / 2,
                     g.monitor.y + g.monitor.height / 2 < g.frame.y + g.frame.height / 2};
    }
    edges = *edges_;
  }
  // Holding the right edge means moving x by the change in width: a frame at 1500, 300 wide,
  // shrunk to 200 moves to 1600 and still ends at 1800. The clamp below may override the held
  // edge.
  const Point corner{edges.right ? g.frame.x + g.frame.width - width : g.frame.x,
                     edges.bottom ? g.frame.y + g.frame.height - height : g.frame.y};
  return panel_bounds(g, width, height).clamp(corner);
}

void PanelAnchor::clear() {
  // Resizes read the edges under the same lock; the next one after this chooses again from the
  // frame it is given.
  std::lock_guard lock(mutex_);
  edges_.reset();
}

PopoverSide popover_side(const PanelGeometry& g) {
  // The comparisons are strict, as in `PanelAnchor::resize_position`, so a panel centred on an
  // axis gives false for it.
  return PopoverSide{g.frame.y + g.frame.height / 2 > g.monitor.y + g.monitor.height / 2,
                     g.frame.x + g.frame.width / 2 > g.monitor.x + g.monitor.width / 2};
}

Rect panel_body(const Rect& frame) {
  // The bottom inset is 36 - 10 = 26, so a 300 × 100 frame has a 268 × 64 body.
  return Rect{frame.x + 16, frame.y + 10, frame.width - 32, frame.height - 36};
}

Rect menu_window_frame(const Rect& body, const Rect& area, bool above, bool pin_right, double width, double height) {
  const double top = menu_top_margin(above);
  const double bottom = menu_bottom_margin(above);
  // `width` and `height` describe the whole window; placement works on the visible box inside its
  // margins, so those margins may reach beyond the area's limits.
  const double box_width = width - 32;
  const double box_height = height - top - bottom;
  // With a body at x = 100, 268 wide, and a 200 wide box, pinning right gives x = 168, so both
  // right edges meet at 368.
  double x = pin_right ? body.x + body.width - box_width : body.x;
  double y = above ? body.y - 8 - box_height : body.y + body.height + 8;
  const double low_x = area.x + kPanelMargin;
  const double low_y = area.y + kPanelMargin;
  const double high_x = std::max(area.x + area.width - box_width - kPanelMargin, low_x);
  const double high_y = std::max(area.y + area.height - box_height - kPanelMargin, low_y);
  // Staying inside the area outranks the gap of 8, so in a tight area the box may overlap the
  // body.
  x = std::min(std::max(x, low_x), high_x);
  y = std::min(std::max(y, low_y), high_y);
  return Rect{x - 16, y - top, width, height};
}

double ease_out_cubic(double u) {
  // Half the time covers 0.875 of the way. `u` is not clamped here, so callers must keep it within
  // 0..1.
  return 1 - std::pow(1 - u, 3);
}

double ease_in_out_cubic(double u) {
  // Both branches give 0.5 at u = 0.5, so the motion has no jump where they meet.
  return u < 0.5 ? 4 * u * u * u : 1 - std::pow(2 - 2 * u, 3) / 2;
}

}  // namespace nivora::desktop
