// Top-level windows of the desktop: which one is in front, and the list of those on screen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/window_frame.hpp"

namespace nivora::platform {

// One top-level window as the context tracker and the computer-use tools see it.
struct WindowInfo {
  std::uint64_t handle = 0;          // the native window (an X11 window id here)
  std::uint32_t window_id = 0;       // the low 32 bits of the handle: what pages and tools name
  std::uint32_t process_id = 0;      // 0 when the window does not say
  std::string app_name;              // the owning executable's file name; "приложение" when unknown
  std::optional<std::string> title;  // none when the window has no text or only white space
  WindowFrame bounds;                // the visible frame, decorations included
  // The program's own drawing of the window: without the window manager's frame and the shadow a
  // toolkit draws around it; none when not known.
  std::optional<WindowFrame> content;
  bool minimized = false;    // iconified: listed, but not on the screen
  bool tool_window = false;  // a helper window (utility, dock, menu, kept off the task bar)
  bool operator==(const WindowInfo&) const = default;
};

inline constexpr std::string_view kUnknownAppName = "приложение";

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The window in front, described; none when there is none or it cannot be described.
  [[nodiscard]] virtual std::optional<WindowInfo> foreground_window() = 0;
  // The top-level windows of the current desktop in the system's order, minimised ones included,
  // leaving out those that cannot be described (another desktop's windows, empty frames).
  [[nodiscard]] virtual std::vector<WindowInfo> top_windows() = 0;
  // Every top-level window the system manages, whatever its desktop or state, in the same order.
  [[nodiscard]] virtual std::vector<std::uint64_t> top_window_handles() {
    std::vector<std::uint64_t> handles;
    for (const auto& window : top_windows()) handles.push_back(window.handle);
    return handles;
  }
  // Brings a window to the front: restores it when minimised, raises it and gives it the focus.
  // False when the window system cannot be reached; whether the window really came to the front
  // shows in foreground_window() afterwards.
  [[nodiscard]] virtual bool activate(std::uint64_t handle) {
    (void)handle;
    return false;
  }
};

// The X11 desktop through EWMH (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST, _NET_FRAME_EXTENTS,
// _NET_WM_STATE, _NET_WM_DESKTOP, _NET_WM_WINDOW_TYPE) on a connection of its own;
// without a display every answer is empty, and a lost connection is opened again at the next call.
[[nodiscard]] std::shared_ptr<WindowSystem> create_x11_window_system();

}  // namespace nivora::platform
