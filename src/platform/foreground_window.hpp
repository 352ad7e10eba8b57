// Top-level windows of the desktop: which one is in front, and the list of those on screen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nivora::platform {

// The outer frame on the virtual screen, in physical pixels.
struct WindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowBounds&) const = default;
};

// One top-level window as the context tracker and the computer-use tools see it.
struct WindowInfo {
  std::uint64_t handle = 0;          // the native window (an X11 window id here)
  std::uint32_t window_id = 0;       // the low 32 bits of the handle: what pages and tools name
  std::uint32_t process_id = 0;      // 0 when the window does not say
  std::string app_name;              // the owning executable's file name; "приложение" when unknown
  std::optional<std::string> title;  // none when the window has no text or only white space
  WindowBounds bounds;
  bool operator==(const WindowInfo&) const = default;
};

inline constexpr std::string_view kUnknownAppName = "приложение";

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The window in front, described; none when there is none or it cannot be described.
  [[nodiscard]] virtual std::optional<WindowInfo> foreground_window() = 0;
  // The visible top-level windows in the system's order, leaving out those that cannot be described.
  [[nodiscard]] virtual std::vector<WindowInfo> top_windows() = 0;
};

// The X11 desktop through EWMH (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST) on a connection of its own;
// without a display every answer is empty, and a lost connection is opened again at the next call.
[[nodiscard]] std::shared_ptr<WindowSystem> create_x11_window_system();

}  // namespace nivora::platform
