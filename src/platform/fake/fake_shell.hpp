// A shell for tests: no windows, UI work run at once, events, window operations and exits recorded.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "src/platform/shell.hpp"

namespace nivora::platform {

class FakeShell final : public Shell {
 public:
  struct Event {
    std::optional<std::string> label;
    std::string name;
    Json payload;
  };

  std::expected<void, std::string> build(const AppContext& context, std::vector<std::string> init_scripts,
                                         PageCallHandler on_call) override {
    std::lock_guard lock(mutex_);
    init_scripts_ = std::move(init_scripts);
    on_call_ = std::move(on_call);
    for (const auto& window : context.config.windows) {
      if (window.create_at_startup) visible_[window.label] = window.visible;
    }
    return {};
  }
  // The loop ends at once: the exit event, then the code asked for (0 when nothing asked).
  int run() override {
    end_loop();
    std::lock_guard lock(mutex_);
    return quit_code_.value_or(0);
  }
  // As the real shell: the exit-requested event with the code; `run` (or `end_loop`) ends the loop.
  void quit(int code) override {
    {
      std::lock_guard lock(mutex_);
      quit_code_ = code;
    }
    report_run_event(RunEvent{RunEvent::Kind::exit_requested, code});
  }
  void post_to_ui(std::function<void()> work) override { work(); }
  bool try_post_to_ui(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      if (loop_ended_) return false;
    }
    work();
    return true;
  }
  void emit(const std::optional<std::string>& label, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{label, std::string(event), payload});
  }
  bool show_window(std::string_view label) override { return set_visible(label, true); }
  bool hide_window(std::string_view label) override { return set_visible(label, false); }
  std::optional<bool> window_visible(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = visible_.find(std::string(label));
    if (it == visible_.end()) return std::nullopt;
    return it->second;
  }
  bool window_operation(std::string_view label, std::string_view operation) override {
    {
      std::lock_guard lock(mutex_);
      if (!visible_.contains(std::string(label))) return false;
      operations_.emplace_back(std::string(label) + ":" + std::string(operation));
      if (operation == "show") visible_[std::string(label)] = true;
      if (operation == "toggle_maximize") maximized_[std::string(label)] = !maximized_[std::string(label)];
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

  // Test helpers.
  // The user closes the window: the close handler decides, else the window is hidden.
  void request_close(std::string_view label) {
    if (close_handled(label)) return;
    set_visible(label, false);
  }
  // The event loop ends: posting fails from now on, and the exit event is reported.
  void end_loop() {
    {
      std::lock_guard lock(mutex_);
      if (loop_ended_) return;
      loop_ended_ = true;
    }
    report_run_event(RunEvent{RunEvent::Kind::exit, std::nullopt});
  }
  std::optional<int> quit_code() {
    std::lock_guard lock(mutex_);
    return quit_code_;
  }
  void add_window(const std::string& label, bool visible = false) {
    std::lock_guard lock(mutex_);
    visible_[label] = visible;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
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
  std::map<std::string, bool> visible_;
  std::map<std::string, bool> maximized_;
  std::optional<int> quit_code_;
  bool loop_ended_ = false;
  std::vector<Event> events_;
  std::vector<std::string> operations_;
};

}  // namespace nivora::platform
