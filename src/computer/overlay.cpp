// The control overlay window, its layout maths, the agent cursor and stepping aside from captures.
#include "src/computer/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

#include "src/computer/geometry.hpp"
#include "tools/trace.hpp"

namespace nivora::computer {

using Json = nlohmann::json;

namespace {

// Bounds only the caller's wait in on_ui. Work already posted is not cancelled and may still run
// after the caller has given up.
constexpr auto kUiTimeout = std::chrono::seconds(5);

// Converting a double outside the target range is undefined in C++, so the limits are tested
// before the cast. NaN fails every comparison and needs its own test first.
std::uint32_t saturate_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Takes the union of the monitor rectangles as the window, in pixels, and gives the layout in
// points relative to the window's corner. With a 1920x1080 primary at (0, 0), a 1280x1024 monitor
// at (-1280, 0) and scale 2, the window starts at x = -1280 and is 3200x1080 pixels; mainLeft is
// 1280 / 2 = 640, mainWidth 960 and origin_x -640. No monitors gives nullopt, and an out-of-range
// main falls back to the first one.
std::optional<OverlayGeometry> overlay_geometry(std::span<const OverlayMonitor> monitors, std::size_t main) {
  if (monitors.empty()) return std::nullopt;
  if (main >= monitors.size()) main = 0;
  double left = std::numeric_limits<double>::max();
  double top = std::numeric_limits<double>::max();
  // lowest() is the most negative double; min() would be a tiny positive number and give a wrong
  // edge for desktops lying wholly at negative coordinates.
  double right = std::numeric_limits<double>::lowest();
  double bottom = std::numeric_limits<double>::lowest();
  for (const auto& m : monitors) {
    left = std::min(left, static_cast<double>(m.x));
    top = std::min(top, static_cast<double>(m.y));
    right = std::max(right, static_cast<double>(m.x) + m.width);
    bottom = std::max(bottom, static_cast<double>(m.y) + m.height);
  }
  const auto& primary = monitors[main];
  // The scale is a divisor below, so zero, negative and NaN values are replaced by 1.0.
  const double scale = primary.scale > 0 ? primary.scale : 1.0;
  OverlayGeometry g;
  g.window_x = saturate_i32(std::round(left));
  g.window_y = saturate_i32(std::round(top));
  g.window_width = saturate_u32(std::round(right - left));
  g.window_height = saturate_u32(std::round(bottom - top));
  g.layout = Json{{"mainLeft", (primary.x - left) / scale},
                  {"mainTop", (primary.y - top) / scale},
                  {"mainWidth", primary.width / scale},
                  {"mainSafeTop", 0.0}};
  g.origin_x = left / scale;
  g.origin_y = top / scale;
  g.scale = scale;
  return g;
}

// Builds five rectangles in window pixels: four bands along the edges and a label centred on the
// main monitor. The layout is already relative to the window, so scaling is enough: mainLeft 640
// and mainWidth 960 at scale 2 centre the label at (640 + 480) * 2 = 2240.
std::vector<platform::ShapeRect> overlay_uncomposited_shape(const OverlayGeometry& geometry) {
  const double s = geometry.scale;
  const auto px = [s](double logical) { return static_cast<std::int32_t>(std::lround(logical * s)); };
  const auto w = static_cast<std::int32_t>(
      std::min<std::uint32_t>(geometry.window_width, std::numeric_limits<std::int32_t>::max()));
  const auto h = static_cast<std::int32_t>(
      std::min<std::uint32_t>(geometry.window_height, std::numeric_limits<std::int32_t>::max()));
  // At least one pixel, so that a small scale cannot round the frame away.
  const std::int32_t band = std::max(1, px(kUncompositedFrame));
  const double main_left = geometry.layout.value("mainLeft", 0.0);
  const double main_top = geometry.layout.value("mainTop", 0.0) + geometry.layout.value("mainSafeTop", 0.0);
  const double main_width = geometry.layout.value("mainWidth", 0.0);
  return {
      {0, 0, w, band},
      {0, h - band, w, band},
      {0, 0, band, h},
      {w - band, 0, band, h},
      {px(main_left + main_width / 2 - kUncompositedLabelWidth / 2), px(main_top + kUncompositedLabelTop),
       px(kUncompositedLabelWidth), px(kUncompositedLabelHeight)},
  };
}

std::string overlay_layout_script(const Json& layout) {
  return "window.__overlayLayout = " + layout.dump() + ";";
}

// Turns the bounds from points back into pixels with the same scale that divided them. The primary
// monitor stays first, which activate relies on when it passes index 0.
std::vector<OverlayMonitor> overlay_monitors(platform::Screen* screen) {
  std::vector<OverlayMonitor> monitors;
  if (screen == nullptr) return monitors;
  const double scale = scale_from_dpi(screen->dpi());
  for (const auto& display : displays_from_monitors(screen->monitors(), scale)) {
    const double s = scale;
    monitors.push_back(OverlayMonitor{to_pixels(display.bounds.left, s), to_pixels(display.bounds.top, s),
                                      static_cast<std::uint32_t>(display.pixel_width),
                                      static_cast<std::uint32_t>(display.pixel_height), s});
  }
  return monitors;
}

OverlayController::OverlayController(platform::Shell& shell, Emit emit, Monitors monitors, Sleep sleep)
    : shell_(shell), emit_(std::move(emit)), monitors_(std::move(monitors)), sleep_(std::move(sleep)) {}

bool OverlayController::on_ui(const std::function<void()>& work) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the posted task, because after a timeout that task may finish when this frame is
  // gone.
  auto done = std::make_shared<Done>();
  shell_.post_to_ui([work, done] {
    // Runs before the lock is taken: wait_for must reacquire the mutex to return, so holding it
    // during slow work would defeat the timeout.
    work();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  return done->cv.wait_for(lock, kUiTimeout, [&] { return done->done; });
}

std::expected<void, base::Failure> OverlayController::activate() {
  auto trace = tools::trace_call_begin("overlay set_control_overlay active=true");
  tools::trace_step("overlay: measure the desktop");
  const auto monitors = monitors_();
  // The primary monitor comes first in the list.
  const auto geometry = overlay_geometry(monitors, 0);
  // The UI thread may run this after a timeout here: it shares nothing with this frame.
  auto failure = std::make_shared<std::string>();  // empty: shown
  const bool completed = on_ui([this, geometry, failure] {
    tools::trace_step("overlay: look for an existing window");
    // Tests whether the window exists, not whether it is visible, so one hidden by deactivate is
    // reused.
    if (shell_.window_visible(kOverlayLabel).has_value()) {
      tools::trace_step("overlay: reuse the window");
    } else {
      tools::trace_step("overlay: build the window");
      platform::OverlayWindowSpec spec{std::string(kOverlayLabel), "overlay.html", "NIVORA", {}};
      // Gives a new window its layout at creation; a reused one gets it from the event emitted
      // below.
      if (geometry) spec.init_scripts.push_back(overlay_layout_script(geometry->layout));
      if (auto built = shell_.create_overlay_window(spec); !built) {
        *failure = built.error();
        return;
      }
      built_ = true;
    }
    if (geometry) {
      {
        // Both coordinates change under one lock, so move_cursor never combines an old x with a
        // new y.
        std::lock_guard lock(origin_mutex_);
        origin_x_ = geometry->origin_x;
        origin_y_ = geometry->origin_y;
      }
      (void)shell_.set_window_geometry(kOverlayLabel, geometry->window_x, geometry->window_y, geometry->window_width,
                                       geometry->window_height);
      (void)shell_.set_uncomposited_shape(kOverlayLabel, overlay_uncomposited_shape(*geometry));
      emit_("overlay-layout", geometry->layout);
    } else {
      tools::trace_step("overlay: no monitors, geometry left alone");
    }
    tools::trace_step("overlay: set_ignore_cursor_events");
    // A failure here or in the next step returns before active_ is set and before the window is
    // shown.
    if (auto ignored = shell_.set_ignore_cursor_events(kOverlayLabel); !ignored) {
      *failure = ignored.error();
      return;
    }
    tools::trace_step("overlay: set_always_on_top");
    if (auto on_top = shell_.set_always_on_top(kOverlayLabel); !on_top) {
      *failure = on_top.error();
      return;
    }
    tools::trace_step("overlay: show");
    // Set before hidden_for_capture_ can be, since after_capture shows the window only if active_
    // is true when it clears that flag.
    active_ = true;
    // Held through show_window, so a capture is either counted already or queues its hide behind
    // this show.
    std::lock_guard lock(aside_mutex_);
    // A capture that holds the overlay aside shows it when it ends.
    if (aside_ > 0) {
      hidden_for_capture_ = true;
      return;
    }
    if (!shell_.show_window(kOverlayLabel)) *failure = "окно оверлея не показалось";
  });
  tools::trace_call_end(trace);
  if (!completed) return std::unexpected(std::string("окно оверлея не ответило вовремя"));
  if (!failure->empty()) return std::unexpected(*failure);
  return {};
}

void OverlayController::deactivate() {
  auto trace = tools::trace_call_begin("overlay set_control_overlay active=false");
  // Cleared before the hide, so that a capture ending later does not bring the overlay back.
  active_ = false;
  if (built_) on_ui([this] { (void)shell_.hide_window(kOverlayLabel); });
  tools::trace_call_end(trace);
}

void OverlayController::move_cursor(double x, double y, const Json& kind) {
  if (!built_) return;
  double ox = 0;
  double oy = 0;
  {
    std::lock_guard lock(origin_mutex_);
    ox = origin_x_;
    oy = origin_y_;
  }
  // Subtracting the origin makes desktop points window-relative: x = 100 with origin -640 becomes
  // 740.
  emit_("agent-cursor", Json{{"kind", kind}, {"x", x - ox}, {"y", y - oy}});
}

// Each call needs a matching after_capture. Of two overlapping captures, the first takes aside_
// from 0 to 1 and hides the window; the second only raises it to 2.
void OverlayController::before_capture() {
  if (!active_) {
    // Counted even while inactive, so that an activate during the capture postpones its show.
    std::lock_guard lock(aside_mutex_);
    ++aside_;
    return;
  }
  bool hide = false;
  {
    std::lock_guard lock(aside_mutex_);
    hide = aside_++ == 0 && !hidden_for_capture_;
    if (hide) hidden_for_capture_ = true;
  }
  if (!hide) return;
  // Called with aside_mutex_ released: activate takes it on the UI thread, which could otherwise
  // block until the timeout.
  on_ui([this] { (void)shell_.hide_window(kOverlayLabel); });
  if (sleep_) {
    sleep_(kStepAsideSettle);
  } else {
    std::this_thread::sleep_for(kStepAsideSettle);
  }
}

void OverlayController::after_capture() {
  bool show = false;
  {
    std::lock_guard lock(aside_mutex_);
    // The check keeps an unmatched call from taking the count below zero.
    if (aside_ > 0) --aside_;
    if (aside_ == 0 && hidden_for_capture_) {
      hidden_for_capture_ = false;
      // Stays false if the overlay was deactivated during the capture.
      show = active_;
    }
  }
  // Queued behind the hide on the UI thread, so the overlay comes back even when the hide was late.
  if (show) shell_.post_to_ui([this] { (void)shell_.show_window(kOverlayLabel); });
}

}  // namespace nivora::computer
