// The floating panel, its launch splash and menu, the hand-over from the main window and the tray.
#include "src/desktop/desktop.hpp"

#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include "src/core/app.hpp"
#include "src/core_services/ui_locale.hpp"
#include "src/desktop/handover.hpp"
#include "src/desktop/ui_call.hpp"
#include "src/lifecycle/exit.hpp"
#include "tools/trace.hpp"

namespace nivora::desktop {

using Json = nlohmann::json;

namespace {

// Drives the floating panel, which doubles as the launch splash, plus its menu, the transition
// from the main window and the tray. Window work goes through ui_call, and an empty answer from it
// means the UI thread did not reply. Geometry is computed in logical units: work_area divides by
// the monitor scale, and the frame setters convert back to physical pixels. Nested locks are taken
// in the order geometry_lock_, menu_place_lock_, menu_mutex_. The menu is one optional record with
// a generation number, by which late threads and page reports notice that their opening is over.
constexpr std::chrono::milliseconds kFirstFrameWait{40};
constexpr std::chrono::milliseconds kFrameWait{80};
// A frame that is never accepted costs the caller 40 + 5 × 80 = 440 ms of sleep, and callers may
// hold geometry_lock_ or menu_place_lock_ meanwhile.
constexpr int kFrameAttempts = 6;
// In physical pixels per value: a wanted width of 400 is accepted at 402 and set again at 403.
constexpr std::int64_t kFrameTolerance = 2;
// With this pause a 340 ms glide makes at most 44 moves, and fewer when the UI calls themselves
// take time.
constexpr std::chrono::milliseconds kAnimationStep{8};
constexpr std::chrono::milliseconds kJumpSettle{32};
constexpr std::chrono::milliseconds kMenuPoll{16};
constexpr std::chrono::milliseconds kTransitionFrame{16};
constexpr std::chrono::milliseconds kMenuHideDelay{32};
constexpr double kSettleGlideMs = 340;
constexpr double kSnapGlideMs = 220;

std::string whole(double value) {
  return std::to_string(std::llround(value));
}

void trace_panel(const std::string& message) {
  tools::trace_note_line("panel", message);
}

// Runs `work` on a short thread of its own; the thread holds what it needs.
void spawn(std::function<void()> work) {
  try {
    // std::thread throws std::system_error when the system refuses another thread; the catch turns
    // that into a trace line, and the caller goes on without the work.
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& error) {
    trace_panel(std::string("поток не запустился: ") + error.what());
  }
}

}  // namespace

DesktopTiming real_desktop_timing() {
  return DesktopTiming{
      [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
      [] {
        // A steady clock, so setting the system time during a glide cannot stretch it or cut it
        // short.
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
      },
  };
}

Desktop::Desktop(App& app, DesktopServices services) : app_(app), services_(std::move(services)) {
  if (!services_.prefs) services_.prefs = std::make_shared<PanelPrefsStore>(default_panel_prefs_path());
  // Both functions are replaced if either is missing, so that sleeping and measuring follow the
  // same clock; supplying one alone has no effect.
  if (!services_.timing.sleep || !services_.timing.now_ms) services_.timing = real_desktop_timing();
  if (services_.flags == nullptr) services_.flags = &core_services::launch_flags();
}

void Desktop::sleep(std::chrono::milliseconds duration) const {
  services_.timing.sleep(duration);
}

// ---- window operations through the UI thread ----

bool Desktop::window_exists(std::string_view label) {
  // A hidden window answers false inside the optional and so still exists. A UI thread that does
  // not reply reads the same as a missing window.
  return window_visible(label).has_value();
}

std::optional<bool> Desktop::window_visible(std::string_view label) {
  auto& shell = app_.shell();
  // The closure owns a copy of the label because the caller's view need not outlive the trip to
  // the UI thread.
  auto answer = ui_call(shell, [&shell, label = std::string(label)] { return shell.window_visible(label); });
  // The outer optional is empty when the UI thread gave no reply, the inner one when the shell
  // reports no such window; callers see both as nullopt.
  return answer ? *answer : std::nullopt;
}

bool Desktop::show(std::string_view label) {
  auto& shell = app_.shell();
  // No reply counts as not shown, so callers can report a failure instead of assuming the window
  // is up.
  return ui_call(shell, [&shell, label = std::string(label)] { return shell.show_window(label); }).value_or(false);
}

bool Desktop::hide(std::string_view label) {
  auto& shell = app_.shell();
  return ui_call(shell, [&shell, label = std::string(label)] { return shell.hide_window(label); }).value_or(false);
}

void Desktop::keep_on_top(std::string_view label) {
  auto& shell = app_.shell();
  (void)ui_call(shell, [&shell, label = std::string(label)] { return shell.set_always_on_top(label).has_value(); });
}

std::expected<void, std::string> Desktop::create_panel_window(std::string_view label, std::string_view page) {
  auto& shell = app_.shell();
  platform::PanelWindowSpec spec{std::string(label), std::string(page),
                                 std::string(core_services::native_text(core_services::NativeText::app_name))};
  // The page's shadow room around its visible parts (the panel's 10/16/26 padding; the menu's margins).
  spec.uncomposited_inset =
      label == kMenuLabel ? std::array<int, 4>{16, 10, 16, 8} : std::array<int, 4>{16, 10, 16, 26};
  auto made = ui_call(shell, [&shell, spec] { return shell.create_panel_window(spec); });
  // Two layers of failure: an empty answer is reported here with its own text, while the shell's
  // own error is passed on below unchanged.
  if (!made) return std::unexpected(std::string("окно ") + std::string(label) + " не создано: UI не ответил");
  return *made;
}

// Gathers the monitor, scale and window frame in one trip to the UI thread, so the values belong
// together, and converts them to logical units. Callers get a snapshot: moving the window
// afterwards does not update it.
std::expected<PanelGeometry, std::string> Desktop::work_area(std::string_view label) {
  auto& shell = app_.shell();
  auto answer = ui_call(shell, [&shell, label = std::string(label)]() -> std::expected<PanelGeometry, std::string> {
    auto current = shell.window_monitor(label);
    if (!current) return std::unexpected(current.error());
    std::optional<platform::MonitorInfo> monitor = *current;
    // A window that lies on no monitor is measured against the primary one; the call fails when
    // there is none either.
    if (!monitor) monitor = shell.primary_monitor();
    if (!monitor) return std::unexpected(std::string(kNoMonitors));
    auto frame = shell.window_frame(label);
    if (!frame) return std::unexpected("окно " + label + " без геометрии");
    // The floor keeps the divisions below from dividing by zero when a monitor reports no scale.
    const double scale = std::max(monitor->scale, 0.01);
    PanelGeometry g;
    g.monitor_key = monitor_key(monitor->name, monitor->width, monitor->height);
    // A 3840 by 2160 monitor at scale 2 becomes 1920 by 1080; the key above is built from the
    // undivided size.
    g.monitor = Rect{monitor->x / scale, monitor->y / scale, monitor->width / scale, monitor->height / scale};
    g.scale = scale;
    g.frame = Rect{frame->x / scale, frame->y / scale, frame->width / scale, frame->height / scale};
    return g;
  });
  if (!answer) return std::unexpected(std::string("UI не ответил"));
  return *answer;
}

// Sets size and position without checking what the window system made of them. Use it for windows
// about to be shown or for a step that set_panel_frame confirms later.
void Desktop::set_window_pos_raw(std::string_view label, double scale, const Rect& frame) {
  auto& shell = app_.shell();
  const auto x = physical_position(frame.x, scale);
  const auto y = physical_position(frame.y, scale);
  // X11 rejects a window of zero width or height, so a collapsed size is raised to one pixel.
  const auto width = std::max<std::uint32_t>(1, physical_size(frame.width, scale));
  const auto height = std::max<std::uint32_t>(1, physical_size(frame.height, scale));
  (void)ui_call(shell, [&shell, label = std::string(label), x, y, width, height] {
    // Both changes travel in one UI call, so no other queued UI work gets between the new size and
    // the new position.
    shell.set_window_size(label, width, height);
    return shell.set_window_position(label, x, y);
  });
}

// Sets the frame, waits, reads it back and repeats until the window holds it or the attempts run
// out. It blocks its caller while doing so, and it reports nothing back: a frame that was not
// accepted shows up in the trace alone.
void Desktop::set_panel_frame(std::string_view label, double scale, const Rect& frame) {
  auto& shell = app_.shell();
  // Converted once up front, because the shell reports the held frame in physical pixels and the
  // comparison must be made in the same unit.
  const std::int64_t want_x = physical_position(frame.x, scale);
  const std::int64_t want_y = physical_position(frame.y, scale);
  const std::int64_t want_w = physical_size(frame.width, scale);
  const std::int64_t want_h = physical_size(frame.height, scale);
  std::uint64_t request = 0;
  {
    std::lock_guard lock(frame_requests_mutex_);
    // Counters are kept per window label, so a request for the menu does not cancel one for the
    // panel. The first request for a label gets number 1.
    auto [entry, added] = frame_requests_.try_emplace(std::string(label), 0);
    request = ++entry->second;
  }
  // A page that measures twice asks for two frames in quick succession; without this the two checks
  // would set their frames back and forth, and the older one could be the last to win.
  const auto superseded = [&] {
    std::lock_guard lock(frame_requests_mutex_);
    const auto entry = frame_requests_.find(label);
    return entry != frame_requests_.end() && entry->second != request;
  };
  for (int attempt = 0; attempt < kFrameAttempts; ++attempt) {
    if (superseded()) return;
    set_window_pos_raw(label, scale, frame);
    sleep(attempt == 0 ? kFirstFrameWait : kFrameWait);
    // Asked again after the sleep, because a newer request may have arrived during it; going on
    // would judge this request by the newer frame and set the old one back.
    if (superseded()) return;
    auto read = ui_call(shell, [&shell, label = std::string(label)] { return shell.window_frame(label); });
    // No reply or no frame uses up the attempt, and the next round sets the frame again.
    if (!read || !*read) continue;
    const platform::WindowFrame held = **read;
    if (std::llabs(held.x - want_x) <= kFrameTolerance && std::llabs(held.y - want_y) <= kFrameTolerance &&
        std::llabs(static_cast<std::int64_t>(held.width) - want_w) <= kFrameTolerance &&
        std::llabs(static_cast<std::int64_t>(held.height) - want_h) <= kFrameTolerance) {
      if (attempt > 0) trace_panel("кадр устоялся с попытки " + std::to_string(attempt));
      return;
    }
    trace_panel("кадр не принят (попытка " + std::to_string(attempt) + "): хотели " + std::to_string(want_w) + "x" +
                std::to_string(want_h) + " at " + std::to_string(want_x) + "," + std::to_string(want_y) +
                ", ОС держит " + std::to_string(held.width) + "x" + std::to_string(held.height) + " at " +
                std::to_string(held.x) + "," + std::to_string(held.y));
  }
}

// Moves the window from one point to another over duration_ms on the calling thread. The size is
// not touched, so callers that change it do so before the glide. The position is not read back.
void Desktop::animate_panel_frame(std::string_view label, double scale, Point from, Point to, double duration_ms,
                                  bool ease_out) {
  auto& shell = app_.shell();
  auto move = [&](Point p) {
    (void)ui_call(shell, [&shell, label = std::string(label), x = physical_position(p.x, scale),
                          y = physical_position(p.y, scale)] { return shell.set_window_position(label, x, y); });
  };
  // The sum of both offsets decides: from 2 units up the window glides, between 0.5 and 2 it is
  // moved in one step, and at 0.5 or less it stays where it is.
  const double distance = std::abs(to.x - from.x) + std::abs(to.y - from.y);
  if (distance < 2) {
    if (distance > 0.5) move(to);
    return;
  }
  // No compositor clock to wait on here: the steps are paced by a short sleep.
  const double start = services_.timing.now_ms();
  while (true) {
    // Progress comes from elapsed time, not from a step count: 85 ms into a 340 ms glide t is
    // 0.25, however many moves were made. Slow UI calls thus make the glide coarser, not longer.
    // The round in which t reaches 1 still moves the window before the loop ends.
    const double t = std::min((services_.timing.now_ms() - start) / duration_ms, 1.0);
    const double u = std::clamp(t, 0.0, 1.0);
    const double e = ease_out ? ease_out_cubic(u) : ease_in_out_cubic(u);
    move(Point{from.x + (to.x - from.x) * e, from.y + (to.y - from.y) * e});
    if (t >= 1) return;
    sleep(kAnimationStep);
  }
}

// Puts the panel at splash size in the middle of its monitor. The anchor is dropped first so that
// a later resize does not start from an earlier place; without geometry nothing else happens.
void Desktop::place_panel_centered() {
  anchor_.clear();
  auto g = work_area(kPanelLabel);
  if (!g) return;
  const Point corner = centered_position(*g, kSplashWidth, kSplashHeight);
  set_panel_frame(kPanelLabel, g->scale, Rect{corner.x, corner.y, kSplashWidth, kSplashHeight});
}

// ---- the floating panel ----

std::expected<bool, std::string> Desktop::create_floating_panel() {
  // The window may be asked for from a command and from the background preparation at once.
  std::lock_guard creation(panel_create_lock_);
  // False tells the caller that the window was already there. True goes to the one call that
  // created it, which then has to give it its first place.
  if (window_exists(kPanelLabel)) return false;
  if (auto made = create_panel_window(kPanelLabel, "panel.html"); !made) return std::unexpected(made.error());
  // X11 offers no window-move hooks to the program: the page's own timer ends drags (panel_drag_done).
  static std::once_flag noted;
  std::call_once(noted, [] { trace_panel("субкласс окна не установлен: конец переноса по таймеру страницы"); });
  return true;
}

// Shows the panel as the centred splash while the launch is undecided, otherwise at its home
// position. Outside the launch it is placed roughly before it appears and then, once visible, set
// again with the frame checked. A failure to read geometry does not fail the call, but a failed
// show does.
std::expected<void, std::string> Desktop::show_floating_panel() {
  auto created = create_floating_panel();
  if (!created) return std::unexpected(created.error());
  std::lock_guard geometry(geometry_lock_);
  // While the launch is pending an existing panel keeps its place, and neither the shown event nor
  // the home position applies yet.
  if (services_.flags->launch_pending()) {
    if (*created) place_panel_centered();
    keep_on_top(kPanelLabel);
    if (!show(kPanelLabel)) return std::unexpected(std::string(kPanelMissing));
    return {};
  }
  // A window off screen is placed before it appears: a new one would show at the desktop's corner, one
  // hidden after the start-up card in the middle of the screen.
  if (*created) {
    place_new_panel();
  } else if (window_visible(kPanelLabel) == std::optional<bool>(false)) {
    if (auto g = work_area(kPanelLabel)) {
      // The home position is worked out for the size the window has now, since an existing panel
      // keeps the size its page last asked for.
      const Point corner = panel_home_position(*g, prefs(), g->frame.width, g->frame.height);
      set_window_pos_raw(kPanelLabel, g->scale, Rect{corner.x, corner.y, g->frame.width, g->frame.height});
    }
  }
  keep_on_top(kPanelLabel);
  if (!show(kPanelLabel)) return std::unexpected(std::string(kPanelMissing));
  app_.emit(std::string(kMainLabel), "panel://shown", Json());
  // Geometry is read afresh now that the window is on screen, and this time set_panel_frame
  // confirms the result.
  if (auto g = work_area(kPanelLabel)) {
    // A new window takes the same constants as place_new_panel rather than whatever frame it
    // reports so soon after creation.
    const double width = *created ? kPanelWidth : g->frame.width;
    const double height = *created ? kPanelHeight : g->frame.height;
    const Point corner = panel_home_position(*g, prefs(), width, height);
    const Rect frame{corner.x, corner.y, width, height};
    set_panel_frame(kPanelLabel, g->scale, frame);
    follow_panel_with_menu(*g, frame);
  }
  anchor_.clear();
  return {};
}

// Sets the raw frame without confirming it, as the window is still hidden; show_floating_panel
// places it again when it appears.
void Desktop::place_new_panel() {
  if (auto g = work_area(kPanelLabel)) {
    const Point corner = panel_home_position(*g, prefs(), kPanelWidth, kPanelHeight);
    set_window_pos_raw(kPanelLabel, g->scale, Rect{corner.x, corner.y, kPanelWidth, kPanelHeight});
  }
}

void Desktop::prepare_floating_panel() {
  // Under the geometry lock, so that a show waits for the window to be in its place.
  std::lock_guard geometry(geometry_lock_);
  auto created = create_floating_panel();
  if (!created) {
    trace_panel("окно панели заранее не создано: " + created.error());
    return;
  }
  // A window that already existed may be on screen or have been moved, so it is left where it is.
  if (!*created) return;
  place_new_panel();
  trace_panel("окно панели создано заранее, скрытым");
}

void Desktop::schedule_panel_prepare() {
  const auto delay = services_.panel_prepare_delay;
  // The exchange lets one call through per Desktop. A missing delay is tested first, so it turns
  // the preparation off without using up that one chance.
  if (!delay || panel_prepare_scheduled_.exchange(true)) return;
  // Like the menu's threads, this one holds no Desktop while it waits.
  spawn([weak = weak_from_this(), sleep = services_.timing.sleep, delay = *delay] {
    sleep(delay);
    if (auto self = weak.lock()) self->prepare_floating_panel();
  });
}

// Answers a size report from the panel page in one of three ways: centred during the launch,
// gliding home when a settle is due, or growing from the anchor otherwise. In all three the open
// menu is moved along with the panel.
std::expected<void, std::string> Desktop::resize_floating_panel(double width, double height) {
  if (!window_exists(kPanelLabel)) return {};
  // set_panel_opaque_parts tests the same limits. Change them together, or a shape would be
  // applied for a size that was dropped here.
  if (width < 120 || height < 40) {
    trace_panel("resize " + whole(width) + "x" + whole(height) + " отброшен как переходный кадр");
    return {};
  }
  std::lock_guard geometry(geometry_lock_);
  auto g = work_area(kPanelLabel);
  if (!g) return std::unexpected(g.error());
  char scale[32];
  std::snprintf(scale, sizeof scale, "%.2f", g->scale);
  trace_panel("resize " + whole(width) + "x" + whole(height) + " (окно " + whole(g->frame.width) + "x" +
              whole(g->frame.height) + " at " + whole(g->frame.x) + "," + whole(g->frame.y) + ", scale " + scale + ")");
  if (services_.flags->launch_pending()) {
    const Point corner = centered_position(*g, width, height);
    const Rect frame{corner.x, corner.y, width, height};
    set_panel_frame(kPanelLabel, g->scale, frame);
    follow_panel_with_menu(*g, frame);
    return {};
  }
  // Tested after the launch check, so a size reported while the splash is still up does not take
  // the settle.
  if (services_.flags->take_panel_settle_due()) {
    const Point target = panel_home_position(*g, prefs(), width, height);
    // The new size is set at the present corner first, because the glide changes the position
    // alone.
    set_window_pos_raw(kPanelLabel, g->scale, Rect{g->frame.x, g->frame.y, width, height});
    animate_panel_frame(kPanelLabel, g->scale, Point{g->frame.x, g->frame.y}, target, kSettleGlideMs, false);
    const Rect frame{target.x, target.y, width, height};
    // The glide does not check its result, so the final frame is confirmed here before the menu is
    // placed against it.
    set_panel_frame(kPanelLabel, g->scale, frame);
    follow_panel_with_menu(*g, frame);
    anchor_.clear();
    return {};
  }
  const Point corner = anchor_.resize_position(*g, width, height);
  const Rect frame{corner.x, corner.y, width, height};
  // A shift of more than half a unit is made at once and given 32 ms to settle. When the corner
  // stays put, the size change goes straight to the checked call below.
  if (std::abs(corner.x - g->frame.x) > 0.5 || std::abs(corner.y - g->frame.y) > 0.5) {
    // X11 has no cloaking: the jump is made in one step, then the frame is checked.
    set_window_pos_raw(kPanelLabel, g->scale, frame);
    sleep(kJumpSettle);
  }
  set_panel_frame(kPanelLabel, g->scale, frame);
  follow_panel_with_menu(*g, frame);
  return {};
}

void Desktop::set_panel_opaque_parts(double width, double height, const Json& parts) {
  // A transitional frame the resize dropped: the parts would not match the window's size.
  if (width < 120 || height < 40 || !parts.is_array() || !window_exists(kPanelLabel)) return;
  auto& shell = app_.shell();
  auto g = work_area(kPanelLabel);
  // Without geometry the parts are taken as unscaled, and a scale below 1 is treated as 1.
  const double scale = g ? std::max(g->scale, 1.0) : 1.0;
  std::vector<platform::ShapeRect> rects;
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    auto number = [&part](const char* key) {
      const auto it = part.find(key);
      // A missing, non-numeric or non-finite value counts as 0, so a part without a width or
      // height is empty and is dropped below.
      return it != part.end() && it->is_number() && std::isfinite(it->get<double>()) ? it->get<double>() : 0.0;
    };
    // Whole physical pixels, rounded outwards: an edge pixel of a part is not cut off.
    const double left = std::floor(number("x") * scale);
    const double top = std::floor(number("y") * scale);
    const double right = std::ceil((number("x") + number("width")) * scale);
    // With y 10.5 and height 20 at scale 1.25, top is 13.125 rounded down to 13 and bottom is
    // 38.125 rounded up to 39, which makes the part 26 pixels high.
    const double bottom = std::ceil((number("y") + number("height")) * scale);
    // Drops parts that are empty or lie wholly to the left of the window or above it.
    if (right - left < 1 || bottom - top < 1 || right <= 0 || bottom <= 0) continue;
    // Parts that stick out at the left or top are cut at 0 and their size is measured from the cut
    // edge: left -5 and right 20 give x 0 and width 20.
    rects.push_back(platform::ShapeRect{static_cast<std::int32_t>(std::max(0.0, left)),
                                        static_cast<std::int32_t>(std::max(0.0, top)),
                                        static_cast<std::int32_t>(right - std::max(0.0, left)),
                                        static_cast<std::int32_t>(bottom - std::max(0.0, top))});
    if (rects.size() >= 32) break;
  }
  // With no usable part the shape is left unchanged; an empty list is not sent on.
  if (rects.empty()) return;
  (void)ui_call(shell, [&shell, rects = std::move(rects)]() mutable {
    return shell.set_uncomposited_shape(kPanelLabel, std::move(rects));
  });
}

// Ends a drag: the panel glides from where it was dropped to its snapped position, the menu
// follows, and the place is saved for this monitor. The geometry lock is held throughout, so a
// resize arriving meanwhile waits and then reads the final frame.
std::expected<void, std::string> Desktop::finish_panel_move() {
  if (!window_exists(kPanelLabel)) return {};
  std::lock_guard geometry(geometry_lock_);
  auto g = work_area(kPanelLabel);
  if (!g) return std::unexpected(g.error());
  const Point target = snap_panel_position(*g);
  animate_panel_frame(kPanelLabel, g->scale, Point{g->frame.x, g->frame.y}, target, kSnapGlideMs, true);
  follow_panel_with_menu(*g, Rect{target.x, target.y, g->frame.width, g->frame.height});
  trace_panel("перенос закончен: " + whole(g->frame.x) + "," + whole(g->frame.y) + " → " + whole(target.x) + "," +
              whole(target.y));
  // Starts from the current preferences so that saving a position keeps the other settings and the
  // places stored for other monitors.
  PanelPrefs updated = prefs();
  updated.positions[g->monitor_key] = to_normalized_position(*g, target);
  services_.prefs->save(updated);
  // The window has moved, so an anchor taken before the drag must not steer the next resize.
  anchor_.clear();
  return {};
}

std::expected<void, std::string> Desktop::hide_panel() {
  // The menu is a window of its own and would stay on screen after the panel went, so it is closed
  // first.
  close_panel_menu();
  if (!window_exists(kPanelLabel)) return {};
  if (!hide(kPanelLabel)) return std::unexpected(std::string(kPanelMissing));
  return {};
}

void Desktop::set_activatable(bool active) {
  auto& shell = app_.shell();
  (void)ui_call(shell, [&shell, active] {
    if (!shell.set_window_focusable(kPanelLabel, active)) return false;
    // Focus is asked for after the window has been made focusable. Switching the property off does
    // not move the focus anywhere.
    if (active) shell.focus_window(kPanelLabel);
    return true;
  });
}

void Desktop::set_capture_visibility(bool visible) {
  PanelPrefs updated = prefs();
  updated.show_in_capture = visible;
  services_.prefs->save(updated);
  // X11 has no per-window capture exclusion; the preference is kept for the pages and later runs.
}

// ---- the launch ----

std::expected<void, std::string> Desktop::show_launch_splash() {
  auto& flags = *services_.flags;
  if (!flags.launch_pending()) return {};
  auto created = create_floating_panel();
  if (!created) return std::unexpected(created.error());
  // The main window can appear while this method runs, so it is asked about three times: before
  // placing, before showing and after showing. Any yes hides the panel and ends in success, since
  // the splash is no longer wanted.
  if (flags.main_window_shown()) {
    hide(kPanelLabel);
    return {};
  }
  {
    std::lock_guard geometry(geometry_lock_);
    place_panel_centered();
  }
  // Placing may have waited up to 440 ms for the frame to be held, which is time enough for the
  // main window to arrive.
  if (flags.main_window_shown()) {
    hide(kPanelLabel);
    return {};
  }
  keep_on_top(kPanelLabel);
  if (!show(kPanelLabel)) return std::unexpected(std::string(kPanelMissing));
  // Covers a main window that came up between the last test and the show above.
  if (flags.main_window_shown()) {
    hide(kPanelLabel);
    return {};
  }
  auto& shell = app_.shell();
  auto frame = ui_call(shell, [&shell] { return shell.window_frame(kPanelLabel); });
  const auto visible = window_visible(kPanelLabel);
  std::string frame_text = "геометрия недоступна";
  if (frame && *frame) {
    frame_text = std::to_string((*frame)->width) + "x" + std::to_string((*frame)->height) + " at " +
                 std::to_string((*frame)->x) + "," + std::to_string((*frame)->y);
  }
  const std::string visible_text = visible ? std::string("Some(") + (*visible ? "true" : "false") + ")" : "None";
  tools::trace_note_line("launch", std::string("заставка показана (created=") + (*created ? "true" : "false") + ", " +
                                       frame_text + ", visible=" + visible_text + ")");
  return {};
}

Json Desktop::launch_state() {
  const bool boot = services_.flags->launch_pending();
  tools::trace_note_line("launch", std::string("панель спросила о заставке: boot=") + (boot ? "true" : "false"));
  return Json{{"boot", boot}};
}

// A missing window and a UI thread that does not reply both count as not up.
bool Desktop::panel_is_up() {
  return window_visible(kPanelLabel).value_or(false);
}

Json Desktop::launch_probe() {
  const bool main_visible = window_visible(kMainLabel).value_or(false);
  const auto panel = window_visible(kPanelLabel);
  // The X server's own answer: whether the panel's window is mapped.
  Json os_visible;
  if (panel) {
    auto& shell = app_.shell();
    auto frame = ui_call(shell, [&shell] { return shell.window_frame(kPanelLabel); });
    // Stays null unless both the window and its frame can be read, so the page can tell an unknown
    // state from a hidden panel.
    if (frame && *frame) os_visible = *panel;
  }
  return Json{{"launch_decided", !services_.flags->launch_pending()},
              {"main_visible", main_visible},
              {"panel_found", panel.has_value()},
              {"panel_os_visible", os_visible},
              {"panel_visible", panel.value_or(false)}};
}

std::expected<Json, std::string> Desktop::panel_probe_rect() {
  if (!window_exists(kPanelLabel)) return std::unexpected(std::string(kPanelMissing));
  auto g = work_area(kPanelLabel);
  if (!g) return std::unexpected(g.error());
  return Json{
      {"h", g->frame.height},
      {"monitor",
       Json{{"height", g->monitor.height}, {"width", g->monitor.width}, {"x", g->monitor.x}, {"y", g->monitor.y}}},
      {"scale", g->scale},
      {"w", g->frame.width},
      {"x", g->frame.x},
      {"y", g->frame.y}};
}

// ---- the panel menu ----

Json Desktop::menu_payload(const MenuRecord& record) {
  // Used for the event sent to an existing menu page and for menu_pull alike, so the page reads
  // one form of state whichever way it gets it.
  return Json{{"above", record.above},
              {"generation", record.generation},
              {"pinRight", record.pin_right},
              {"state", record.state}};
}

// Returns a copy, so callers can do slow window work from it without holding menu_mutex_. The copy
// may be out of date by then, which is why they compare generations again.
std::optional<Desktop::MenuRecord> Desktop::menu_record() {
  std::lock_guard lock(menu_mutex_);
  return menu_;
}

bool Desktop::menu_is(std::uint64_t generation) {
  std::lock_guard lock(menu_mutex_);
  return menu_ && menu_->generation == generation;
}

// Stores a new record and gets the menu page going, but does not show the window: that waits for
// the page's first size report in resize_menu. The returned side and pin are the ones the record
// keeps for as long as it lives.
std::expected<Json, std::string> Desktop::open_menu(Json state) {
  if (!window_exists(kPanelLabel)) return std::unexpected(std::string(kPanelMissing));
  auto g = work_area(kPanelLabel);
  if (!g) return std::unexpected(g.error());
  const PopoverSide side = popover_side(*g);
  // The size starts empty, which marks the menu as not placed yet. The raised generation makes
  // reports and watchers of an earlier opening stale.
  MenuRecord record{std::move(state),   panel_body(g->frame), g->monitor,     g->scale,
                    ++menu_generation_, side.above,           side.pin_right, std::nullopt};
  const Json payload = menu_payload(record);
  {
    std::lock_guard lock(menu_mutex_);
    // Stored before the page is told or created, so a pull or size report that comes back at once
    // finds the new record.
    menu_ = record;
  }
  if (window_exists(kMenuLabel)) {
    // A page that is already loaded is sent the state; a newly created one can fetch it through
    // menu_pull.
    app_.emit(std::string(kMenuLabel), "panel-menu://state", payload);
  } else if (auto made = create_panel_window(kMenuLabel, "panel-menu.html"); !made) {
    return std::unexpected(made.error());
  }
  // One watcher per opening. The watcher of an earlier opening ends by itself when it finds that
  // its generation has passed.
  spawn([weak = weak_from_this(), generation = record.generation] { watch_menu_clicks(weak, generation); });
  trace_panel(std::string("меню открыто: above=") + (side.above ? "true" : "false") +
              ", pinRight=" + (side.pin_right ? "true" : "false") + ", поколение " + std::to_string(record.generation));
  return Json{{"above", side.above}, {"pinRight", side.pin_right}};
}

// Takes the menu page's measured size, places the window and shows it. Reports for a closed or
// replaced menu, and sizes below 60 by 40, are dropped as success, because they are ordinary
// leftovers of a page still laying itself out.
std::expected<void, std::string> Desktop::resize_menu(double width, double height, std::uint64_t generation) {
  if (!window_exists(kMenuLabel)) return {};
  std::lock_guard placing(menu_place_lock_);
  auto record = menu_record();
  if (!record || record->generation != generation) return {};
  if (width < 60 || height < 40) return {};
  {
    std::lock_guard lock(menu_mutex_);
    // The record may have been replaced since it was copied, so the generation is compared again
    // under the lock before the size is written.
    if (menu_ && menu_->generation == generation) menu_->size = std::pair{width, height};
  }
  const Rect frame = menu_window_frame(record->body, record->area, record->above, record->pin_right, width, height);
  // Placed before it is shown, so the menu does not appear at its old position first.
  set_window_pos_raw(kMenuLabel, record->scale, frame);
  if (!show(kMenuLabel)) return std::unexpected(std::string("окно меню не показалось"));
  keep_on_top(kMenuLabel);
  if (menu_is(generation)) {
    set_panel_frame(kMenuLabel, record->scale, frame);
  } else {
    // The menu was dismissed or reopened while the window was being shown, so the late show is
    // undone.
    hide(kMenuLabel);
  }
  return {};
}

// Moves an open menu after the panel. The record is updated under menu_mutex_, but the window is
// set after that lock is released, with menu_place_lock_ keeping resize_menu from placing it at
// the same time.
void Desktop::follow_panel_with_menu(const PanelGeometry& g, const Rect& frame) {
  std::lock_guard placing(menu_place_lock_);
  MenuRecord before;
  MenuRecord after;
  {
    std::lock_guard lock(menu_mutex_);
    if (!menu_) return;
    // The old values are kept so that the frame before and after can be compared below.
    before = *menu_;
    menu_->body = panel_body(frame);
    menu_->area = g.monitor;
    menu_->scale = g.scale;
    after = *menu_;
  }
  // Not placed yet: its first size report places it against the new body. The side and the pin stay
  // those the menu page laid itself out for.
  if (!after.size) return;
  const auto [width, height] = *after.size;
  const Rect old_frame = menu_window_frame(before.body, before.area, before.above, before.pin_right, width, height);
  const Rect new_frame = menu_window_frame(after.body, after.area, after.above, after.pin_right, width, height);
  // An unchanged frame is skipped to spare the waiting in set_panel_frame. The scale is compared
  // too, because the same logical frame covers other pixels: 100 units are 100 pixels at scale 1
  // and 200 at scale 2.
  if (old_frame == new_frame && before.scale == after.scale) return;
  set_panel_frame(kMenuLabel, after.scale, new_frame);
}

// Closes the menu without telling the panel page. The record goes first, which ends the click
// watcher and makes late size reports stale; then the menu page gets a null state, and its window
// is hidden 32 ms later.
void Desktop::dismiss_menu() {
  {
    std::lock_guard lock(menu_mutex_);
    menu_.reset();
  }
  if (!window_exists(kMenuLabel)) return;
  app_.emit(std::string(kMenuLabel), "panel-menu://state", Json());
  // The thread holds no Desktop while it waits: the application may end meanwhile.
  spawn([weak = weak_from_this(), sleep = services_.timing.sleep] {
    sleep(kMenuHideDelay);
    auto self = weak.lock();
    if (!self || self->menu_record()) return;  // gone, or a newer opening keeps its window
    self->hide(kMenuLabel);
  });
}

// Closes the menu and tells the panel page. With no menu open it does nothing, so no closed event
// is sent for a menu that was not there.
void Desktop::close_panel_menu() {
  if (!menu_record()) return;
  dismiss_menu();
  app_.emit(std::string(kPanelLabel), "panel-menu://closed", Json());
}

// Null when no menu is open, the same value dismiss_menu sends, so the page can treat both alike.
Json Desktop::menu_pull() {
  auto record = menu_record();
  return record ? menu_payload(*record) : Json();
}

std::expected<Json, std::string> Desktop::menu_probe() {
  const auto visible = window_visible(kMenuLabel);
  if (!visible) return Json{{"found", false}, {"visible", false}};
  auto g = work_area(kMenuLabel);
  if (!g) return std::unexpected(g.error());
  auto record = menu_record();
  // Without a record the margins are those of a menu below the panel, while the side and the pin
  // are reported as null.
  const bool above = record && record->above;
  return Json{{"above", record ? Json(record->above) : Json()},
              {"found", true},
              {"gap", 8},
              {"h", g->frame.height},
              {"inset", Json::array({16, menu_top_margin(above), 16, menu_bottom_margin(above)})},
              {"open", record.has_value()},
              {"pinRight", record ? Json(record->pin_right) : Json()},
              {"visible", *visible},
              {"w", g->frame.width},
              {"x", g->frame.x},
              {"y", g->frame.y}};
}

std::expected<Json, std::string> Desktop::popover_side_reply() {
  // With no panel to measure, the reply is a default side rather than an error.
  if (!window_exists(kPanelLabel)) return Json{{"pinRight", false}, {"side", "below"}};
  auto g = work_area(kPanelLabel);
  if (!g) return std::unexpected(g.error());
  const PopoverSide side = popover_side(*g);
  return Json{{"pinRight", side.pin_right}, {"side", side.above ? "above" : "below"}};
}

bool Desktop::cursor_in_window(std::string_view label, const platform::PixelPoint& cursor) {
  auto& shell = app_.shell();
  auto frame = ui_call(shell, [&shell, label = std::string(label)] { return shell.window_frame(label); });
  if (!frame || !*frame) return false;
  const platform::WindowFrame& f = **frame;
  // Left and top edges count as inside, right and bottom as outside: x 100 with width 50 covers
  // 100 to 149. The cast keeps the sum signed, so a window partly off the left edge at -20 ends at
  // 30.
  return f.x <= cursor.x && cursor.x < f.x + static_cast<std::int64_t>(f.width) && f.y <= cursor.y &&
         cursor.y < f.y + static_cast<std::int64_t>(f.height);
}

// Polls the pointer button on a thread of its own and closes the menu on a press outside both the
// menu and the panel. It ends when it has closed the menu, when the generation has passed or when
// the Desktop is gone.
void Desktop::watch_menu_clicks(const std::weak_ptr<Desktop>& weak, std::uint64_t generation) {
  std::shared_ptr<platform::Screen> screen;
  std::function<void(std::chrono::milliseconds)> sleep;
  if (auto self = weak.lock()) {
    // Both are copied out so that the loop can sleep and read the pointer without holding the
    // Desktop.
    screen = self->services_.screen;
    sleep = self->services_.timing.sleep;
  }
  if (!screen || !sleep) return;
  // The press that opened the menu may still be held down; taking it as the starting state keeps
  // it from counting as a new press.
  bool was_down = screen->pointer_button_down().value_or(false);
  // The Desktop is held only between two looks, never while sleeping: the application may end meanwhile.
  for (;;) {
    sleep(kMenuPoll);
    auto self = weak.lock();
    if (!self || !self->menu_is(generation)) return;
    const bool down = screen->pointer_button_down().value_or(false);
    // A button counts when it goes down, not while it is held, so one long press is judged once.
    const bool pressed = down && !was_down;
    was_down = down;
    if (!pressed) continue;
    const auto cursor = screen->pointer();
    // When the pointer position cannot be read, the press is taken as outside and the menu closes.
    if (cursor && (self->cursor_in_window(kMenuLabel, *cursor) || self->cursor_in_window(kPanelLabel, *cursor)))
      continue;
    // The two window queries take time, and a newer menu opened meanwhile must not be closed by
    // this watcher.
    if (self->menu_is(generation)) self->close_panel_menu();
    return;
  }
}

// ---- the main window ----

void Desktop::hand_over_main_to_panel() {
  if (!window_exists(kMainLabel)) return;
  auto& shell = app_.shell();
  struct Plan {
    std::optional<platform::WindowFrame> main;
    std::optional<platform::WindowFrame> panel;
    double scale = 1.0;
    bool composited = false;
  };
  // Everything is read in one UI call, so the frames, the scale and the compositor state describe
  // the same moment. The scale stays 1 when the panel's monitor is unknown.
  const auto plan = ui_call(shell, [&shell] {
    Plan p;
    p.composited = shell.compositing();
    p.main = shell.window_frame(kMainLabel);
    p.panel = shell.window_frame(kPanelLabel);
    if (auto monitor = shell.window_monitor(kPanelLabel); monitor && *monitor) p.scale = (*monitor)->scale;
    return p;
  });
  // The picture can only be blended over the desktop by a compositor: without one (or without the main
  // window's frame) the main window is hidden at once and the page is told, so it never waits for a
  // transition that cannot start.
  if (!plan || !plan->composited || !plan->main || plan->main->width < 1 || plan->main->height < 1) {
    hide(kMainLabel);
    app_.emit(std::string(kMainLabel), "main://hidden", Json());
    return;
  }
  const platform::WindowFrame from = *plan->main;
  // The panel's frame is passed as an optional, since the panel may not exist yet.
  const platform::WindowFrame to = handover_target(from, plan->panel, plan->scale);
  std::weak_ptr<Desktop> weak = weak_from_this();
  spawn([weak, from, to] {
    // The shared_ptr lives until the transition returns, so the Desktop cannot disappear between
    // two frames.
    if (auto self = weak.lock()) self->run_handover_transition(from, to);
  });
}

// Replaces the main window with a picture of itself that moves and fades towards the panel, on a
// background thread. If the picture or its popup cannot be made, the window is still hidden and
// both pages still get their events, without the animation.
void Desktop::run_handover_transition(const platform::WindowFrame& from, const platform::WindowFrame& to) {
  auto& shell = app_.shell();
  // The picture first, while the window is still on the screen.
  auto picture = ui_call(shell, [&shell] { return shell.picture_window(kMainLabel); }).value_or(nullptr);
  hide(kMainLabel);
  bool fired = false;
  // The main page must hear about the hiding once. It is called from three places below, and the
  // flag lets the first through.
  const auto notify_hidden_once = [&] {
    if (std::exchange(fired, true)) return;
    app_.emit(std::string(kMainLabel), "main://hidden", Json());
  };
  std::optional<std::uint64_t> popup;
  if (picture) {
    // The crop starts at 0,0 because it is relative to the picture, not to the screen.
    const platform::WindowFrame crop{0, 0, from.width, from.height};
    popup = ui_call(shell, [&shell, picture, crop] {
              return shell.open_picture_popup(picture, crop, kHandoverReducedCopy);
            }).value_or(std::nullopt);
  }
  int frames = 0;
  if (popup) {
    const double start = services_.timing.now_ms();
    for (;; ++frames) {
      // Elapsed time ends the loop, so a slow display gets fewer frames rather than a longer
      // transition.
      const double t = services_.timing.now_ms() - start;
      if (t >= kHandoverMs) break;
      const double p = t / kHandoverMs;
      // The main page is told part of the way through, before the picture has finished moving.
      if (p >= kHandoverCallbackAt) notify_hidden_once();
      const HandoverFrame frame = handover_frame(p, from, to);
      (void)ui_call(shell, [&shell, id = *popup, frame] {
        // Opacity is scaled from 0–255 to 0–1: 255 becomes 1.0 and 51 becomes 0.2.
        shell.place_picture_popup(id, frame.frame, frame.opacity / 255.0);
        return true;
      });
      // About one frame of the display; the compositor shows each placement at its next repaint.
      sleep(kTransitionFrame);
    }
    // A long frame can carry the loop past its end without seeing the notification point, so it is
    // made good here.
    notify_hidden_once();
    (void)ui_call(shell, [&shell, id = *popup] {
      shell.close_picture_popup(id);
      return true;
    });
  }
  // Reaches the page when no popup was opened; after an animation it does nothing.
  notify_hidden_once();
  trace_panel(popup ? "переход в панель: кадров " + std::to_string(frames)
                    : std::string(picture ? "переход в панель без картинки: окно не создано"
                                          : "переход в панель без картинки окна"));
  app_.emit(std::string(kPanelLabel), "panel://attention", Json());
}

// Success means the hand-over has begun. With a compositor the window is hidden later, on the
// transition's own thread.
std::expected<void, std::string> Desktop::hide_main() {
  if (!window_exists(kMainLabel)) return std::unexpected(std::string(core_services::kMainWindowMissing));
  hand_over_main_to_panel();
  return {};
}

// ---- the tray ----

namespace {

// The texts are read when the list is built, so calling this again after a language change is
// enough to translate the menu. The ids are matched in on_tray_item, and open-main must stay the
// same in both.
std::vector<platform::TrayItem> tray_items() {
  using core_services::NativeText;
  return {{"open-main", std::string(core_services::native_text(NativeText::tray_open_tasks))},
          {"exit", std::string(core_services::native_text(NativeText::tray_quit))}};
}

}  // namespace

void Desktop::create_tray() {
  auto tray = services_.tray;
  if (!tray) {
    tools::trace_note_line("app", "трей недоступен: нет значка в этой среде");
    return;
  }
  // The tray keeps its callback beyond this call, so it holds the Desktop weakly.
  std::weak_ptr<Desktop> weak = weak_from_this();
  auto& shell = app_.shell();
  auto made = ui_call(shell, [tray, weak, &shell] {
    return tray->create(
        std::string(kTrayId), std::string(core_services::native_text(core_services::NativeText::app_name)),
        tray_items(),
        [weak](const std::string& id) {
          if (auto self = weak.lock()) self->on_tray_item(id);
        },
        [&shell] { (void)core_services::show_main_window(shell, core_services::launch_flags()); });
  });
  if (!made || !*made) {
    tools::trace_note_line("app", "трей недоступен: " + (made ? made->error() : std::string("UI не ответил")));
    return;
  }
  // Set after success alone, so update_tray leaves a tray that could not be created untouched.
  tray_created_ = true;
}

// Called through the locale listener after a language change. The menu and the tooltip are set
// independently: a menu that fails is traced, and the tooltip is still renewed.
void Desktop::update_tray() {
  auto tray = services_.tray;
  if (!tray || !tray_created_) return;
  auto& shell = app_.shell();
  (void)ui_call(shell, [tray] {
    if (auto set = tray->set_menu(tray_items()); !set) {
      tools::trace_note_line("i18n", "меню трея не обновилось: " + set.error());
    }
    tray->set_tooltip(std::string(core_services::native_text(core_services::NativeText::app_name)));
    return true;
  });
}

void Desktop::on_tray_item(const std::string& id) {
  // Showing the main window goes through the core's routine, which also closes the panel menu.
  if (id == "open-main") {
    (void)core_services::show_main_window(app_.shell(), *services_.flags);
  } else {
    // Other ids, such as exit, are left to the lifecycle code.
    lifecycle::on_tray_menu_event(app_, id);
  }
}

}  // namespace nivora::desktop
