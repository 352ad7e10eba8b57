// Top-level windows through EWMH over XCB: errors come back per request, so a window that closes
// mid-query is just "not described", and nothing touches the Xlib error handlers GTK relies on.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "src/platform/foreground_window.hpp"

namespace nivora::platform {
namespace {

template <class T>
struct Reply {
  T* value = nullptr;
  ~Reply() { std::free(value); }
  T* operator->() const { return value; }
  explicit operator bool() const { return value != nullptr; }
};

bool only_white_space(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// The owning process's executable name, as the process table shows it.
std::string app_name_of(std::uint32_t pid) {
  if (pid == 0) return std::string(kUnknownAppName);
  const std::string proc = "/proc/" + std::to_string(pid);
  char target[4096];
  const ssize_t length = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string path(target, static_cast<std::size_t>(length));
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    if (!name.empty()) return name;
  }
  return std::string(kUnknownAppName);
}

class X11WindowSystem final : public WindowSystem {
 public:
  ~X11WindowSystem() override {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  std::optional<WindowInfo> foreground_window() override {
    std::lock_guard lock(mutex_);
    if (!connect()) return std::nullopt;
    auto active = window_property(root_, atoms_.net_active_window);
    if (active.empty() || active.front() == XCB_WINDOW_NONE) return std::nullopt;
    return describe(active.front());
  }

  std::vector<WindowInfo> top_windows() override {
    std::lock_guard lock(mutex_);
    std::vector<WindowInfo> windows;
    if (!connect()) return windows;
    for (const xcb_window_t window : window_property(root_, atoms_.net_client_list)) {
      Reply<xcb_get_window_attributes_reply_t> attributes{
          xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr)};
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (auto info = describe(window)) windows.push_back(std::move(*info));
    }
    return windows;
  }

 private:
  struct Atoms {
    xcb_atom_t net_active_window = XCB_ATOM_NONE;
    xcb_atom_t net_client_list = XCB_ATOM_NONE;
    xcb_atom_t net_wm_name = XCB_ATOM_NONE;
    xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
  };

  bool connect() {
    if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) return true;
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
    if (std::getenv("DISPLAY") == nullptr) return false;
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection) != 0) {
      xcb_disconnect(connection);
      return false;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
      xcb_disconnect(connection);
      return false;
    }
    connection_ = connection;
    root_ = screens.data->root;
    atoms_.net_active_window = atom("_NET_ACTIVE_WINDOW");
    atoms_.net_client_list = atom("_NET_CLIENT_LIST");
    atoms_.net_wm_name = atom("_NET_WM_NAME");
    atoms_.net_wm_pid = atom("_NET_WM_PID");
    atoms_.utf8_string = atom("UTF8_STRING");
    return true;
  }

  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::string_view(name).size()), name),
        nullptr)};
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // A property's raw bytes, or nothing when absent or of another type.
  std::optional<std::string> property_bytes(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1u << 20), nullptr)};
    if (!reply || reply->type == XCB_ATOM_NONE || reply->type != type) return std::nullopt;
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.value));
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.value)), length);
  }

  std::vector<xcb_window_t> window_property(xcb_window_t window, xcb_atom_t property) {
    std::vector<xcb_window_t> windows;
    auto bytes = property_bytes(window, property, XCB_ATOM_WINDOW);
    if (!bytes) return windows;
    windows.resize(bytes->size() / sizeof(xcb_window_t));
    std::memcpy(windows.data(), bytes->data(), windows.size() * sizeof(xcb_window_t));
    return windows;
  }

  std::optional<WindowInfo> describe(xcb_window_t window) {
    Reply<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)};
    if (!geometry || geometry->width == 0 || geometry->height == 0) return std::nullopt;
    Reply<xcb_translate_coordinates_reply_t> origin{xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr)};
    if (!origin) return std::nullopt;
    WindowInfo info;
    info.handle = window;
    info.window_id = static_cast<std::uint32_t>(window);
    info.bounds = WindowBounds{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    if (auto pid = property_bytes(window, atoms_.net_wm_pid, XCB_ATOM_CARDINAL); pid && pid->size() >= 4) {
      std::memcpy(&info.process_id, pid->data(), 4);
    }
    info.app_name = app_name_of(info.process_id);
    auto title = property_bytes(window, atoms_.net_wm_name, atoms_.utf8_string);
    if (!title) title = property_bytes(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    if (title && !only_white_space(*title)) info.title = std::move(*title);
    return info;
  }

  std::mutex mutex_;  // one request sequence at a time on the shared connection
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  Atoms atoms_;
};

}  // namespace

std::shared_ptr<WindowSystem> create_x11_window_system() {
  return std::make_shared<X11WindowSystem>();
}

}  // namespace nivora::platform
