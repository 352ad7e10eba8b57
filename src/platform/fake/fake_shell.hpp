// A shell for tests: no windows, UI work run at once, events and window operations recorded.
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
  int run() override { return 0; }
  void quit(int) override {}
  void post_to_ui(std::function<void()> work) override { work(); }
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
    std::lock_guard lock(mutex_);
    if (!visible_.contains(std::string(label))) return false;
    operations_.emplace_back(std::string(label) + ":" + std::string(operation));
    if (operation == "show") visible_[std::string(label)] = true;
    if (operation == "close") visible_[std::string(label)] = false;
    return true;
  }

  // Test helpers.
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
  std::vector<Event> events_;
  std::vector<std::string> operations_;
};

}  // namespace nivora::platform
