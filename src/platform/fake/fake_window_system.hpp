// A window system for tests: the foreground window and the window list are whatever the test sets.
#pragma once

#include <mutex>

#include "src/platform/foreground_window.hpp"

namespace nivora::platform {

class FakeWindowSystem final : public WindowSystem {
 public:
  std::optional<WindowInfo> foreground_window() override {
    std::lock_guard lock(mutex_);
    return foreground_;
  }
  std::vector<WindowInfo> top_windows() override {
    std::lock_guard lock(mutex_);
    ++listings_;
    return windows_;
  }

  // Brings the window to the front (and out of its minimised state), like a window manager would.
  bool activate(std::uint64_t handle) override {
    std::lock_guard lock(mutex_);
    activations_.push_back(handle);
    for (auto& window : windows_) {
      if (window.handle != handle) continue;
      window.minimized = false;
      foreground_ = window;
    }
    return true;
  }
  std::vector<std::uint64_t> activations() {
    std::lock_guard lock(mutex_);
    return activations_;
  }
  void set_windows(std::vector<WindowInfo> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
  }

  // The window in front (nothing: none); it is also put on the list when not there yet.
  void set_foreground(std::optional<WindowInfo> window) {
    std::lock_guard lock(mutex_);
    foreground_ = window;
    if (!window) return;
    for (auto& existing : windows_) {
      if (existing.window_id == window->window_id) {
        existing = *window;
        return;
      }
    }
    windows_.push_back(*window);
  }
  void close_window(std::uint32_t window_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const WindowInfo& w) { return w.window_id == window_id; });
    if (foreground_ && foreground_->window_id == window_id) foreground_.reset();
  }
  [[nodiscard]] int listings() {
    std::lock_guard lock(mutex_);
    return listings_;
  }

 private:
  std::mutex mutex_;
  std::optional<WindowInfo> foreground_;
  std::vector<WindowInfo> windows_;
  int listings_ = 0;
  std::vector<std::uint64_t> activations_;
};

}  // namespace nivora::platform
