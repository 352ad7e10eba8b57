// A shell for tests: no windows, UI work run at once, events, window operations and exits recorded.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "src/platform/shell.hpp"

namespace nivora::platform {

// Plays the shell without windows: a map of labels to visibility says which windows exist, and the
// other calls check or update state kept beside it. Work posted to the UI runs at once on the
// calling thread. quit only stores the code and reports the request; run or end_loop then ends the
// loop and reports the exit. Posted work, run events and close handling happen with the mutex
// released, so they can call back into the shell.
class FakeShell final : public Shell {
 public:
  struct Event {
    std::optional<std::string> label;
    std::string name;
    Json payload;
  };

  std::expected<void, std::string> build(const ShellConfig& config, std::vector<std::string> init_scripts,
                                         PageCallHandler on_call) override {
    std::lock_guard lock(mutex_);
    init_scripts_ = std::move(init_scripts);
    on_call_ = std::move(on_call);
    for (const auto& window : config.windows) {
      // Windows not created at startup stay unknown, and operations on them fail until add_window
      // or a create call registers the label.
      if (window.create_at_startup) visible_[window.label] = window.visible;
    }
    return {};
  }
  // The loop ends at once: the exit event, then the code asked for (0 when nothing asked).
  int run() override {
    end_loop();
    // Taken after end_loop has reported the exit, so a handler may still call quit and have its
    // code returned.
    std::lock_guard lock(mutex_);
    return quit_code_.value_or(0);
  }
  // As the real shell: the exit-requested event with the code; `run` (or `end_loop`) ends the loop.
  void quit(int code) override {
    {
      std::lock_guard lock(mutex_);
      // A later quit replaces the code of an earlier one.
      quit_code_ = code;
    }
    report_run_event(RunEvent{RunEvent::Kind::exit_requested, code});
  }
  // Runs the work even after the loop has ended; only try_post_to_ui refuses then.
  void post_to_ui(std::function<void()> work) override { work(); }
  bool try_post_to_ui(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      if (loop_ended_) return false;
    }
    // Run outside the lock, since the work may emit events or operate windows, which take the same
    // mutex.
    work();
    return true;
  }
  void emit(const std::optional<std::string>& label, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{label, std::string(event), payload});
  }
  bool show_window(std::string_view label) override {
    // set_visible takes the mutex itself, so it has to finish before the lock below. An unknown
    // label returns here with nothing recorded.
    if (!set_visible(label, true)) return false;
    std::lock_guard lock(mutex_);
    operations_.push_back(std::string(label) + ":show_window");
    // Keeps the frame as it is at this moment, so a test can check that a window was placed before
    // it was shown rather than after. A window without a frame leaves no entry.
    if (auto it = frames_.find(std::string(label)); it != frames_.end()) frames_at_show_[it->first] = it->second;
    return true;
  }
  bool hide_window(std::string_view label) override {
    if (!set_visible(label, false)) return false;
    std::lock_guard lock(mutex_);
    operations_.push_back(std::string(label) + ":hide_window");
    return true;
  }
  std::optional<bool> window_visible(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = visible_.find(std::string(label));
    // None means there is no such window, while false means it exists and is hidden.
    if (it == visible_.end()) return std::nullopt;
    return it->second;
  }
  bool window_operation(std::string_view label, std::string_view operation) override {
    {
      std::lock_guard lock(mutex_);
      if (!visible_.contains(std::string(label))) return false;
      operations_.emplace_back(std::string(label) + ":" + std::string(operation));
      // Besides "close", only "show" and "toggle_maximize" have an effect; other names are just
      // recorded.
      if (operation == "show") visible_[std::string(label)] = true;
      // A missing entry starts as false, so the first toggle maximizes and the second restores.
      if (operation == "toggle_maximize") maximized_[std::string(label)] = !maximized_[std::string(label)];
      // A close goes on past this block because request_close needs the mutex released.
      if (operation != "close") return true;
    }
    // A close from the page is a close request, like the window's own button.
    request_close(label);
    return true;
  }
  std::optional<bool> window_maximized(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (!visible_.contains(std::string(label))) return std::nullopt;
    return maximized_[std::string(label)];
  }

  std::expected<void, std::string> create_overlay_window(const OverlayWindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    if (fail_overlay_) return std::unexpected(std::string("overlay refused"));
    overlays_.push_back(spec);
    // Registered hidden; it takes show_window or the "show" operation to make it visible.
    visible_[spec.label] = false;
    return {};
  }
  bool set_window_geometry(std::string_view label, std::int32_t x, std::int32_t y, std::uint32_t width,
                           std::uint32_t height) override {
    std::lock_guard lock(mutex_);
    if (!visible_.contains(std::string(label))) return false;
    // Only the log shows this, as in "bar:geometry 10,20 300x40"; the frame that window_frame
    // returns is not changed.
    operations_.push_back(std::string(label) + ":geometry " + std::to_string(x) + "," + std::to_string(y) + " " +
                          std::to_string(width) + "x" + std::to_string(height));
    return true;
  }
  bool set_uncomposited_shape(std::string_view label, std::vector<ShapeRect> rects) override {
    std::lock_guard lock(mutex_);
    if (!visible_.contains(std::string(label))) return false;
    // Replaces the earlier shape as a whole. uncomposited_shape answers an empty list both for an
    // empty shape and for none set.
    shapes_[std::string(label)] = std::move(rects);
    return true;
  }
  std::vector<ShapeRect> uncomposited_shape(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = shapes_.find(std::string(label));
    return it == shapes_.end() ? std::vector<ShapeRect>{} : it->second;
  }
  std::expected<void, std::string> set_ignore_cursor_events(std::string_view label) override {
    return record(label, "ignore_cursor_events");
  }
  std::expected<void, std::string> set_always_on_top(std::string_view label) override {
    return record(label, "always_on_top");
  }

  std::expected<void, std::string> create_panel_window(const PanelWindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    if (fail_panel_) return std::unexpected(std::string("panel refused"));
    // Labels of panels must be new, even against a hidden window.
    if (visible_.contains(spec.label)) return std::unexpected("window " + spec.label + " exists");
    panels_.push_back(spec);
    visible_[spec.label] = false;
    // A starting frame that does not depend on the spec; set_window_size, set_window_position and
    // set_frame change it.
    frames_[spec.label] = WindowFrame{0, 0, 200, 200};
    return {};
  }
  std::optional<WindowFrame> window_frame(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(std::string(label));
    // Both are needed because set_frame can store a frame for a label that has no window.
    if (it == frames_.end() || !visible_.contains(std::string(label))) return std::nullopt;
    return it->second;
  }
  std::expected<std::optional<MonitorInfo>, std::string> window_monitor(std::string_view label) override {
    std::lock_guard lock(mutex_);
    // An unknown window is an error, while a known one with no monitor succeeds with none.
    if (!visible_.contains(std::string(label))) return std::unexpected("window " + std::string(label) + " not found");
    return monitor_;
  }
  std::optional<MonitorInfo> primary_monitor() override {
    std::lock_guard lock(mutex_);
    return monitor_;
  }
  bool set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) override {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(std::string(label));
    // Goes by the frame rather than by visibility: a window from add_window has no frame, so
    // resizing or moving it fails until set_frame gives it one.
    if (it == frames_.end()) return false;
    it->second.width = width;
    it->second.height = height;
    return true;
  }
  bool set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(std::string(label));
    if (it == frames_.end()) return false;
    it->second.x = x;
    it->second.y = y;
    return true;
  }
  bool set_window_focusable(std::string_view label, bool focusable) override {
    std::lock_guard lock(mutex_);
    if (!visible_.contains(std::string(label))) return false;
    operations_.push_back(std::string(label) + (focusable ? ":focusable" : ":not_focusable"));
    return true;
  }
  bool focus_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (!visible_.contains(std::string(label))) return false;
    operations_.push_back(std::string(label) + ":focus");
    return true;
  }

  // Test helpers.
  // The user closes the window: the close handler decides, else the window is hidden.
  void request_close(std::string_view label) {
    // When the close is handled, the window stays as it is here; whoever handled it decides
    // whether to hide it.
    if (close_handled(label)) return;
    // Closing only hides: the label stays known and can be shown again.
    set_visible(label, false);
  }
  // The event loop ends: posting fails from now on, and the exit event is reported.
  void end_loop() {
    {
      std::lock_guard lock(mutex_);
      // Makes the exit event come once, even when a test calls end_loop and run follows.
      if (loop_ended_) return;
      loop_ended_ = true;
    }
    // Reported after the flag is set, so a handler of the exit event already sees try_post_to_ui
    // refuse.
    report_run_event(RunEvent{RunEvent::Kind::exit, std::nullopt});
  }
  std::optional<int> quit_code() {
    std::lock_guard lock(mutex_);
    return quit_code_;
  }
  std::vector<OverlayWindowSpec> overlays() {
    std::lock_guard lock(mutex_);
    return overlays_;
  }
  void fail_overlay(bool fail) {
    std::lock_guard lock(mutex_);
    fail_overlay_ = fail;
  }
  // The monitor every window is on (none: no monitor at all).
  void set_monitor(std::optional<MonitorInfo> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = std::move(monitor);
  }
  void set_frame(const std::string& label, WindowFrame frame) {
    std::lock_guard lock(mutex_);
    // Stores the frame only; it does not make the window exist.
    frames_[label] = frame;
  }
  std::vector<PanelWindowSpec> panels() {
    std::lock_guard lock(mutex_);
    return panels_;
  }
  void fail_panel(bool fail) {
    std::lock_guard lock(mutex_);
    fail_panel_ = fail;
  }
  void add_window(const std::string& label, bool visible = false) {
    std::lock_guard lock(mutex_);
    visible_[label] = visible;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Where the window was when it was last shown: what the user saw appear.
  std::optional<WindowFrame> frame_at_last_show(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = frames_at_show_.find(std::string(label));
    if (it == frames_at_show_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> operations() {
    std::lock_guard lock(mutex_);
    return operations_;
  }
  std::vector<std::string> init_scripts() {
    std::lock_guard lock(mutex_);
    return init_scripts_;
  }

 private:
  // For operations that report an error text: an unknown window fails and leaves no line in the
  // log.
  std::expected<void, std::string> record(std::string_view label, std::string_view operation) {
    std::lock_guard lock(mutex_);
    if (!visible_.contains(std::string(label))) return std::unexpected(std::string("no window ") + std::string(label));
    operations_.push_back(std::string(label) + ":" + std::string(operation));
    return {};
  }
  // Takes the mutex, so it must not be called while holding it. It changes known windows only and
  // never adds a label.
  bool set_visible(std::string_view label, bool visible) {
    std::lock_guard lock(mutex_);
    auto it = visible_.find(std::string(label));
    if (it == visible_.end()) return false;
    it->second = visible;
    return true;
  }

  std::mutex mutex_;
  PageCallHandler on_call_;
  std::vector<std::string> init_scripts_;
  // The register of windows: a label present here exists, whatever its value. Entries are never
  // removed, so a window once known stays known.
  std::map<std::string, bool> visible_;
  std::map<std::string, bool> maximized_;
  std::optional<int> quit_code_;
  bool loop_ended_ = false;
  std::vector<Event> events_;
  std::vector<std::string> operations_;
  std::vector<OverlayWindowSpec> overlays_;
  bool fail_overlay_ = false;
  std::vector<PanelWindowSpec> panels_;
  bool fail_panel_ = false;
  std::map<std::string, WindowFrame> frames_;
  std::map<std::string, WindowFrame> frames_at_show_;
  std::map<std::string, std::vector<ShapeRect>> shapes_;
  // One monitor shared by all windows and also given as the primary one; set_monitor with none
  // plays a system without monitors.
  std::optional<MonitorInfo> monitor_ = MonitorInfo{"screen", 0, 0, 1920, 1080, 1.0};
};

}  // namespace nivora::platform
