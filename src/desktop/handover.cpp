// The hand-over's frames: ease-out curves for the centre and the size, a late fade.
#include "src/desktop/handover.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nivora::desktop {

namespace {

// Cubic Hermite from 0 to 1 with start tangent m and end tangent 0: eases out without overshoot.
double ease(double p, double m) {
  // The weight of `m` is zero at both ends, so it changes only the pace: at p = 0.5 a tangent of
  // 2.4 gives 0.5 + 2.4 × 0.125 = 0.8, and 2.0 gives 0.75.
  return (3 * p * p - 2 * p * p * p) + m * (p * p * p - 2 * p * p + p);
}

// Casting a NaN or out-of-range double to an integer is undefined in C++, so NaN becomes 0 and the
// limits saturate before the cast.
std::int32_t truncate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(v));
}

std::int32_t round_i32(double v) {
  return truncate_i32(std::round(v));
}

// Opacity 1 until p = 0.72, then s = (p − 0.72) / 0.28 down to 0: 1.384 s³ − 2.384 s² + 1.
double opacity_at(double p) {
  if (p <= 0.72) return 1;
  if (p >= 1) return 0;
  const double s = (p - 0.72) / 0.28;
  // The curve leaves 1 with zero slope, so the fade starts without a jump; at p = 0.86, s = 0.5
  // gives 0.577, an opacity byte of 147.
  return 1.384 * s * s * s - 2.384 * s * s + 1;
}

}  // namespace

HandoverFrame handover_frame(double p, const platform::WindowFrame& from, const platform::WindowFrame& to) {
  p = std::clamp(p, 0.0, 1.0);
  const double fw = from.width;
  const double fh = from.height;
  const double tw = to.width;
  const double th = to.height;
  const double fcx = from.x + fw / 2;
  const double fcy = from.y + fh / 2;
  const double tcx = to.x + tw / 2;
  const double tcy = to.y + th / 2;
  // The centre gets the steepest start and the height the gentlest, so the picture travels ahead
  // of its shrinking. At p = 1 every curve is exactly 1.
  const double ec = ease(p, 2.4);
  const double cx = fcx + ec * (tcx - fcx);
  const double cy = fcy + ec * (tcy - fcy);
  const double width = std::max(fw + ease(p, 2.2) * (tw - fw), kHandoverMinSide);
  const double height = std::max(fh + ease(p, 2.0) * (th - fh), kHandoverMinSide);
  const double alpha = std::clamp(opacity_at(p), 0.0, 1.0);
  const auto side = [](double v) { return static_cast<std::uint32_t>(std::max<std::int32_t>(0, truncate_i32(v))); };
  // The corner is derived from the centre and the floored size, so a side held at the minimum
  // stays centred on the path.
  return HandoverFrame{{truncate_i32(cx - width / 2), truncate_i32(cy - height / 2), side(width), side(height)},
                       static_cast<std::uint8_t>(std::trunc(255 * alpha))};
}

platform::WindowFrame handover_target(const platform::WindowFrame& main,
                                      const std::optional<platform::WindowFrame>& panel, double panel_scale) {
  if (!panel) {
    // These offsets are unscaled: the box ends 60 short of the right edge and 64 short of the
    // bottom.
    return {main.x + static_cast<std::int32_t>(main.width) - 264, main.y + static_cast<std::int32_t>(main.height) - 112,
            204, 48};
  }
  const double s = std::max(panel_scale, 0.01);
  // The difference is taken in signed 64 bits, so a panel smaller than its insets goes negative
  // and becomes 24 instead of wrapping to a huge unsigned side.
  const auto inner = [](std::int64_t v) { return static_cast<std::uint32_t>(v < 25 ? 24 : v); };
  return {panel->x + round_i32(16 * s), panel->y + round_i32(10 * s),
          inner(static_cast<std::int64_t>(panel->width) - round_i32(32 * s)),
          inner(static_cast<std::int64_t>(panel->height) - round_i32(36 * s))};
}

}  // namespace nivora::desktop
