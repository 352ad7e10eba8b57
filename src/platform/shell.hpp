// The platform layer's desktop shell: windows with web views, page calls in, events out, the UI thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/page_assets.hpp"
#include "src/platform/page_calls.hpp"
#include "src/platform/window_config.hpp"
#include "src/platform/window_frame.hpp"

namespace nivora::platform {

// One call from a page, as the shell saw it: the window label and the page's origin come from the
// shell itself, never from what the page claims.
struct PageCall {
  std::string window_label;
  PageOrigin origin = PageOrigin::foreign;
  std::string name;
  Json args;
  ReplySink reply;
};
using PageCallHandler = std::function<void(PageCall)>;

// The event loop's run events, reported on the UI thread.
struct RunEvent {
  enum class Kind {
    exit_requested,  // the loop is about to end: the app asked to exit (with a code) or no window is left
    exit,            // the loop has ended and the windows are gone; the last event of the process
  };
  Kind kind = Kind::exit;
  std::optional<int> code;  // exit_requested only: the exit code asked for, none when no window is left
};
using RunEventHandler = std::function<void(const RunEvent&)>;
// A user asked to close the window `label` (its close button, the window manager, the page's own
// control); runs on the UI thread. True when the handler took care of it and the window stays as it is.
using CloseRequestHandler = std::function<bool(std::string_view label)>;

// A page window built at run time to show information over other programs (the control overlay):
// no frame, transparent, kept above the other windows, never focused, no task-bar entry, placed
// exactly where asked. Created hidden.
struct OverlayWindowSpec {
  std::string label;
  std::string url;  // page of the embedded front end
  std::string title;
  std::vector<std::string> init_scripts;  // main frame only, before the page's own scripts
};

// A small framed-less page window of the desktop shell (the floating panel and its menu): created
// hidden, transparent, kept above the other windows, no task-bar entry, not resizable by the user,
// not focused when it appears or when clicked (until `set_window_focusable`).
struct PanelWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  // Logical pixels (left, top, right, bottom) around the page's visible parts, which only a compositor
  // can blend with the desktop: without one the window is cut to what lies inside them.
  std::array<int, 4> uncomposited_inset{};
};

// A rectangle of a window's own area, in physical pixels from its top-left corner.
struct ShapeRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ShapeRect&) const = default;
};

// A picture of a window as it stands on the screen (the shell's own pixel format), for the hand-over.
class WindowPicture {
 public:
  virtual ~WindowPicture() = default;
};

// A monitor's full bounds in physical pixels, its name as the system gives it (empty when none)
// and its scale factor.
struct MonitorInfo {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

// What the shell needs of the application's configuration, and no more.
struct ShellConfig {
  std::string app_scheme;                    // the pages are served at <app_scheme>://localhost/…
  std::vector<WindowConfig> windows;         // the configured windows
  std::shared_ptr<const PageAssets> assets;  // what that scheme serves
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates the configured windows; their pages come from `config.assets`, calls go to `on_call`.
  // `init_scripts` run in every app page before the page's own scripts.
  virtual std::expected<void, std::string> build(const ShellConfig& config, std::vector<std::string> init_scripts,
                                                 PageCallHandler on_call) = 0;
  // Runs the event loop on the calling (main) thread until quit; reports the run events on the way
  // out and returns the exit code.
  virtual int run() = 0;
  // Asks the event loop to end with `code`: the exit-requested event, the windows go, the exit event.
  virtual void quit(int code) = 0;

  // Runs `work` on the UI thread (from any thread, never waiting for it).
  virtual void post_to_ui(std::function<void()> work) = 0;
  // The same, but false (and `work` dropped) once the event loop has ended.
  virtual bool try_post_to_ui(std::function<void()> work) {
    post_to_ui(std::move(work));
    return true;
  }

  // Set once, before `run`.
  void set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }
  void set_close_request_handler(CloseRequestHandler handler) { close_request_handler_ = std::move(handler); }

  // Delivers an event to every app window, or to the windows with `label` only.
  virtual void emit(const std::optional<std::string>& label, std::string_view event, const Json& payload) = 0;

  // Window operations by label; false when there is no such window.
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual std::optional<bool> window_visible(std::string_view label) = 0;
  virtual bool window_operation(std::string_view label, std::string_view operation) = 0;

  // Health of the web views of the "main" and "floating-panel" windows: the handler hears on the UI
  // thread of each crashed ("render_process_exited") or unresponsive ("render_process_unresponsive",
  // repeated while the page stays hung) web process and answers whether the page is to be reloaded;
  // a hung page is terminated first. Without a handler nothing is reloaded.
  using WebviewFailureHandler = std::function<bool(const std::string& label, std::string_view kind)>;
  virtual void set_webview_failure_handler(WebviewFailureHandler handler) { (void)handler; }
  // Whether the window is maximised; nothing when there is no such window.
  virtual std::optional<bool> window_maximized(std::string_view label) {
    (void)label;
    return std::nullopt;
  }

  // Overlay windows (UI thread). A shell without them answers that it cannot.
  virtual std::expected<void, std::string> create_overlay_window(const OverlayWindowSpec& spec) {
    (void)spec;
    return std::unexpected(std::string("this shell builds no overlay windows"));
  }
  // Position and size in physical pixels of the desktop.
  virtual bool set_window_geometry(std::string_view label, std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height) {
    (void)label, (void)x, (void)y, (void)width, (void)height;
    return false;
  }
  // Mouse input passes through the window to the windows below.
  virtual std::expected<void, std::string> set_ignore_cursor_events(std::string_view label) {
    (void)label;
    return std::unexpected(std::string("this shell builds no overlay windows"));
  }
  virtual std::expected<void, std::string> set_always_on_top(std::string_view label) {
    (void)label;
    return std::unexpected(std::string("this shell builds no overlay windows"));
  }

  // ---- Panel windows (UI thread) ----
  // True on the thread that runs the event loop.
  [[nodiscard]] virtual bool on_ui_thread() const { return true; }
  virtual std::expected<void, std::string> create_panel_window(const PanelWindowSpec& spec) {
    (void)spec;
    return std::unexpected(std::string("this shell builds no panel windows"));
  }
  // The outer frame; none when there is no such window or it cannot be read.
  [[nodiscard]] virtual std::optional<WindowFrame> window_frame(std::string_view label) {
    (void)label;
    return std::nullopt;
  }
  // The monitor that holds the largest part of the window (none when it is on none), or an error text.
  [[nodiscard]] virtual std::expected<std::optional<MonitorInfo>, std::string> window_monitor(std::string_view label) {
    (void)label;
    return std::unexpected(std::string("this shell has no monitors"));
  }
  [[nodiscard]] virtual std::optional<MonitorInfo> primary_monitor() { return std::nullopt; }
  // Size, then position, in physical pixels; false when there is no such window.
  virtual bool set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
    (void)label, (void)width, (void)height;
    return false;
  }
  virtual bool set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
    (void)label, (void)x, (void)y;
    return false;
  }
  // Whether clicks may give the window the keyboard focus.
  virtual bool set_window_focusable(std::string_view label, bool focusable) {
    (void)label, (void)focusable;
    return false;
  }
  virtual bool focus_window(std::string_view label) {
    (void)label;
    return false;
  }

  // ---- Compositing (UI thread) ----
  // Whether a compositor blends the windows with what lies under them. Without one a transparent
  // pixel of a window shows black; such windows keep to the shapes given for that case.
  [[nodiscard]] virtual bool compositing() { return false; }
  // Runs on the UI thread whenever a compositor arrives or goes, after the windows took their shapes.
  void add_compositing_listener(std::function<void(bool composited)> listener) {
    compositing_listeners_.push_back(std::move(listener));
  }
  // The window's output shape while no compositor runs (physical pixels of its own area); empty: the
  // whole window. Kept across compositor changes; false when there is no such window.
  virtual bool set_uncomposited_shape(std::string_view label, std::vector<ShapeRect> rects) {
    (void)label, (void)rects;
    return false;
  }

  // ---- The hand-over picture (UI thread) ----
  // The window's pixels as they are on screen; none when they cannot be read.
  [[nodiscard]] virtual std::shared_ptr<WindowPicture> picture_window(std::string_view label) {
    (void)label;
    return nullptr;
  }
  // A borderless, click-through window above the others that shows `picture` scaled into its frame
  // (`reduced` stands in for it at small sizes); its id, none when it cannot be made.
  [[nodiscard]] virtual std::optional<std::uint64_t> open_picture_popup(std::shared_ptr<WindowPicture> picture,
                                                                        const WindowFrame& crop, double reduced) {
    (void)picture, (void)crop, (void)reduced;
    return std::nullopt;
  }
  virtual void place_picture_popup(std::uint64_t id, const WindowFrame& frame, double opacity) {
    (void)id, (void)frame, (void)opacity;
  }
  virtual void close_picture_popup(std::uint64_t id) { (void)id; }

 protected:
  void report_run_event(const RunEvent& event) const {
    if (run_event_handler_) run_event_handler_(event);
  }
  // True when the close request of `label` was taken care of by the handler.
  [[nodiscard]] bool close_handled(std::string_view label) const {
    return close_request_handler_ && close_request_handler_(label);
  }
  void report_compositing(bool composited) const {
    for (const auto& listener : compositing_listeners_) listener(composited);
  }

 private:
  RunEventHandler run_event_handler_;
  CloseRequestHandler close_request_handler_;
  std::vector<std::function<void(bool)>> compositing_listeners_;
};

}  // namespace nivora::platform
