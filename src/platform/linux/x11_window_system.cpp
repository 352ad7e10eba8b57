// Top-level windows through EWMH over XCB: errors come back per request, so a window that closes
// mid-query is just "not described", and nothing touches the Xlib error handlers GTK relies on.
// Without a window manager the root window's mapped children stand in for the client list.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/utf8.hpp"
#include "src/platform/foreground_window.hpp"
#include "src/platform/linux/xcb_support.hpp"

namespace nivora::platform {
namespace {

using xcb::Reply;

// The _NET_WM_DESKTOP value of a window that is shown on all desktops.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFFu;
constexpr std::uint32_t kIconicState = 3;  // ICCCM WM_STATE

// ICCCM's STRING type is Latin-1.
std::string latin1_to_utf8(std::string_view text) {
  // Latin-1 bytes equal the first 256 Unicode code points, so each byte is one code point: E9
  // becomes C3 A9. The cast to unsigned char matters where char is signed, as bytes from 0x80 up
  // would turn negative.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) base::utf8_append(out, static_cast<unsigned char>(c));
  return out;
}

// True for an empty string as well, so describe() treats empty and blank titles alike.
bool only_white_space(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// The owning process's executable name, as the process table shows it.
std::string app_name_of(std::uint32_t pid) {
  if (pid == 0) return std::string(kUnknownAppName);
  const std::string proc = "/proc/" + std::to_string(pid);
  char target[4096];
  // readlink does not terminate the text, so the string is built from the returned length. It
  // fails if the process is gone or its link may not be read, and the unknown name is returned
  // then.
  const ssize_t length = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string path(target, static_cast<std::size_t>(length));
    // Linux appends this 10-character mark when the executable was removed or replaced while
    // running, as after an update. It has to go before the ".exe" test: "/opt/a/foo.exe (deleted)"
    // ends up as "foo".
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    if (!name.empty()) return name;
  }
  return std::string(kUnknownAppName);
}

// Every public method locks the mutex and calls connect(), which makes the connection and its
// atoms ready for the private helpers. Window lists come from client_list(), and describe() turns
// one window id into a WindowInfo or rejects it. Each property is a separate question to the
// server, so a window can change or vanish between two of them.
class X11WindowSystem final : public WindowSystem {
 public:
  std::optional<WindowInfo> foreground_window() override {
    std::lock_guard lock(mutex_);
    if (!connect()) return std::nullopt;
    auto active = x_.property32(x_.root(), atoms_.net_active_window, XCB_ATOM_WINDOW);
    // With no active window, a window manager may leave the property out or set it to None; both
    // mean there is no foreground window.
    if (active.empty() || active.front() == XCB_WINDOW_NONE) return std::nullopt;
    return describe(active.front(), current_desktop());
  }

  std::vector<WindowInfo> top_windows() override {
    std::lock_guard lock(mutex_);
    std::vector<WindowInfo> windows;
    if (!connect()) return windows;
    // Read once and passed to each describe() call, so the whole list is judged against the same
    // desktop.
    const auto desktop = current_desktop();
    for (const xcb_window_t window : client_list()) {
      if (auto info = describe(window, desktop)) windows.push_back(std::move(*info));
    }
    return windows;
  }

  std::vector<std::uint64_t> top_window_handles() override {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> handles;
    if (!connect()) return handles;
    // Lists the ids without describe(), so this can hold windows that top_windows() leaves out,
    // such as those on other desktops.
    for (const xcb_window_t window : client_list()) handles.push_back(window);
    return handles;
  }

  bool activate(std::uint64_t handle) override {
    std::lock_guard lock(mutex_);
    if (!connect()) return false;
    // X window ids are 32 bits wide; the 64-bit handle is the one that describe() and
    // top_window_handles() gave out.
    const auto window = static_cast<xcb_window_t>(handle);
    xcb_connection_t* c = x_.get();
    if (has_window_manager()) {
      // A pager's request (source 2): window managers honour it, restoring a minimised window.
      auto active = x_.property32(x_.root(), atoms_.net_active_window, XCB_ATOM_WINDOW);
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = window;
      message.type = atoms_.net_active_window;
      message.data.data32[0] = 2;
      message.data.data32[1] = XCB_CURRENT_TIME;
      message.data.data32[2] = active.empty() ? static_cast<xcb_window_t>(XCB_WINDOW_NONE) : active.front();
      // Sent to the root window with the two substructure masks, as EWMH requires: the window
      // manager selects these events there, and the target window itself gets nothing.
      xcb_send_event(c, 0, x_.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&message));
    } else {
      // With no window manager to ask, the window is mapped, raised and focused directly. Mapping
      // comes first because X refuses the focus to a window that isn't viewable.
      xcb_map_window(c, window);
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    // The requests above have no reply of their own. This round trip sends them out and waits
    // until the server has processed them. True therefore means that the connection worked, not
    // that the window is now active.
    Reply<xcb_get_input_focus_reply_t> synced{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
    return static_cast<bool>(synced);
  }

 private:
  // Atom numbers are assigned by the server and hold only for that server's run, so connect()
  // looks them up again for each new connection.
  struct Atoms {
    xcb_atom_t net_active_window = XCB_ATOM_NONE;
    xcb_atom_t net_client_list = XCB_ATOM_NONE;
    xcb_atom_t net_wm_name = XCB_ATOM_NONE;
    xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
    xcb_atom_t net_frame_extents = XCB_ATOM_NONE;
    xcb_atom_t net_wm_state = XCB_ATOM_NONE;
    xcb_atom_t net_wm_state_hidden = XCB_ATOM_NONE;
    xcb_atom_t net_wm_state_skip_taskbar = XCB_ATOM_NONE;
    xcb_atom_t net_wm_desktop = XCB_ATOM_NONE;
    xcb_atom_t net_current_desktop = XCB_ATOM_NONE;
    xcb_atom_t net_wm_window_type = XCB_ATOM_NONE;
    xcb_atom_t net_wm_window_type_normal = XCB_ATOM_NONE;
    xcb_atom_t net_wm_window_type_dialog = XCB_ATOM_NONE;
    xcb_atom_t net_supporting_wm_check = XCB_ATOM_NONE;
    xcb_atom_t wm_state = XCB_ATOM_NONE;
  };

  bool connect() {
    if (!x_.ensure()) return false;
    // Returns early while the connection is the one the atoms were read from, so the lookups below
    // run once per connection.
    if (atoms_generation_ == x_.generation()) return true;
    atoms_.net_active_window = x_.atom("_NET_ACTIVE_WINDOW");
    atoms_.net_client_list = x_.atom("_NET_CLIENT_LIST");
    atoms_.net_wm_name = x_.atom("_NET_WM_NAME");
    atoms_.net_wm_pid = x_.atom("_NET_WM_PID");
    atoms_.utf8_string = x_.atom("UTF8_STRING");
    atoms_.net_frame_extents = x_.atom("_NET_FRAME_EXTENTS");
    atoms_.net_wm_state = x_.atom("_NET_WM_STATE");
    atoms_.net_wm_state_hidden = x_.atom("_NET_WM_STATE_HIDDEN");
    atoms_.net_wm_state_skip_taskbar = x_.atom("_NET_WM_STATE_SKIP_TASKBAR");
    atoms_.net_wm_desktop = x_.atom("_NET_WM_DESKTOP");
    atoms_.net_current_desktop = x_.atom("_NET_CURRENT_DESKTOP");
    atoms_.net_wm_window_type = x_.atom("_NET_WM_WINDOW_TYPE");
    atoms_.net_wm_window_type_normal = x_.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    atoms_.net_wm_window_type_dialog = x_.atom("_NET_WM_WINDOW_TYPE_DIALOG");
    atoms_.net_supporting_wm_check = x_.atom("_NET_SUPPORTING_WM_CHECK");
    atoms_.wm_state = x_.atom("WM_STATE");
    atoms_generation_ = x_.generation();
    return true;
  }

  bool has_window_manager() {
    // EWMH window managers set this property on the root to announce themselves.
    return !x_.property32(x_.root(), atoms_.net_supporting_wm_check, XCB_ATOM_WINDOW).empty();
  }

  std::optional<std::uint32_t> current_desktop() {
    auto desktop = x_.property32(x_.root(), atoms_.net_current_desktop, XCB_ATOM_CARDINAL);
    // No value means the desktop is unknown; describe() then skips its desktop check instead of
    // hiding everything.
    if (desktop.empty()) return std::nullopt;
    return desktop.front();
  }

  // The window manager's client list; without one, the root's mapped ordinary children.
  std::vector<xcb_window_t> client_list() {
    auto listed = x_.property(x_.root(), atoms_.net_client_list, XCB_ATOM_WINDOW);
    std::vector<xcb_window_t> windows;
    // A list that is present but empty is returned as empty; the tree is searched only if the
    // property cannot be read.
    if (listed) {
      // The property comes as raw bytes. Rounding down to whole ids keeps memcpy inside both
      // buffers.
      windows.resize(listed->size() / sizeof(xcb_window_t));
      std::memcpy(windows.data(), listed->data(), windows.size() * sizeof(xcb_window_t));
      return windows;
    }
    xcb_connection_t* c = x_.get();
    Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, x_.root()), nullptr)};
    if (!tree) return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
      Reply<xcb_get_window_attributes_reply_t> attributes{
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr)};
      // Leaves out override-redirect windows, which are menus, tooltips and the like, and those
      // not visible. A failed query means the child has closed since the tree was read.
      if (!attributes || attributes->override_redirect || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      windows.push_back(children[i]);
    }
    return windows;
  }

  bool minimized(xcb_window_t window) {
    // Either sign is enough: the EWMH hidden state or the older ICCCM WM_STATE, whose first value
    // is the state. WM_STATE is also the property's own type, hence the same atom twice.
    for (const auto state : x_.property32(window, atoms_.net_wm_state, XCB_ATOM_ATOM)) {
      if (state == atoms_.net_wm_state_hidden) return true;
    }
    auto wm_state = x_.property32(window, atoms_.wm_state, atoms_.wm_state);
    return !wm_state.empty() && wm_state.front() == kIconicState;
  }

  bool tool_window(xcb_window_t window) {
    for (const auto state : x_.property32(window, atoms_.net_wm_state, XCB_ATOM_ATOM)) {
      if (state == atoms_.net_wm_state_skip_taskbar) return true;
    }
    auto types = x_.property32(window, atoms_.net_wm_window_type, XCB_ATOM_ATOM);
    // A window that states no type counts as an ordinary one.
    if (types.empty()) return false;
    // Only the first type is looked at, as EWMH lists them in order of preference. Docks, toolbars
    // and utility windows fall on this side.
    return types.front() != atoms_.net_wm_window_type_normal && types.front() != atoms_.net_wm_window_type_dialog;
  }

  std::optional<WindowInfo> describe(xcb_window_t window, std::optional<std::uint32_t> desktop) {
    xcb_connection_t* c = x_.get();
    // On another desktop: not on this screen at all, like a cloaked window.
    if (desktop) {
      auto on = x_.property32(window, atoms_.net_wm_desktop, XCB_ATOM_CARDINAL);
      // A window with no desktop property is kept, and so is one shown on all desktops.
      if (!on.empty() && on.front() != kAllDesktops && on.front() != *desktop) return std::nullopt;
    }
    Reply<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)};
    if (!attributes) return std::nullopt;
    const bool iconic = minimized(window);
    // A minimised window is usually unmapped, so it may pass without being viewable; other
    // unmapped windows are dropped.
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE && !iconic) return std::nullopt;
    Reply<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr)};
    if (!geometry || geometry->width == 0 || geometry->height == 0) return std::nullopt;
    // Geometry positions are relative to the parent, which is often the window manager's frame.
    // Translating the window's own (0, 0) gives its position on the root.
    Reply<xcb_translate_coordinates_reply_t> origin{
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, x_.root(), 0, 0), nullptr)};
    if (!origin) return std::nullopt;
    WindowInfo info;
    info.handle = window;
    info.window_id = static_cast<std::uint32_t>(window);
    // The frame the window manager draws around it belongs to the window as the user sees it.
    std::int64_t left = origin->dst_x;
    std::int64_t top = origin->dst_y;
    std::int64_t width = geometry->width;
    std::int64_t height = geometry->height;
    WindowFrame content{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                        static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    // GTK windows that draw their own shadow give its widths as left, right, top, bottom. A window
    // of 1000x700 at (100, 100) with 26, 26, 23, 29 has its content at (126, 123), sized 948x648.
    auto shadow = x_.property32(window, x_.atom("_GTK_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
    // The sums are made in 64 bits and must stay below the size, or the unsigned subtractions
    // below would wrap to huge values.
    if (shadow.size() == 4 && std::int64_t{shadow[0]} + shadow[1] < width &&
        std::int64_t{shadow[2]} + shadow[3] < height) {
      content.x += static_cast<std::int32_t>(shadow[0]);
      content.y += static_cast<std::int32_t>(shadow[2]);
      content.width -= shadow[0] + shadow[1];
      content.height -= shadow[2] + shadow[3];
    }
    // Same order of sides, but these widths are added outside the window. With 1, 1, 30, 1, a
    // window of 800x600 at (200, 130) gets bounds at (199, 100), sized 802x631. Only bounds grows;
    // content stays without the frame.
    auto extents = x_.property32(window, atoms_.net_frame_extents, XCB_ATOM_CARDINAL);
    if (extents.size() == 4) {
      left -= extents[0];
      top -= extents[2];
      width += static_cast<std::int64_t>(extents[0]) + extents[1];
      height += static_cast<std::int64_t>(extents[2]) + extents[3];
    }
    info.bounds = WindowFrame{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                              static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    info.content = content;
    auto pid = x_.property32(window, atoms_.net_wm_pid, XCB_ATOM_CARDINAL);
    if (!pid.empty()) info.process_id = pid.front();
    info.app_name = app_name_of(info.process_id);
    auto title = x_.property(window, atoms_.net_wm_name, atoms_.utf8_string);
    // The UTF-8 title wins; the older WM_NAME is read only when that one is missing, and it needs
    // converting from Latin-1.
    if (!title) {
      title = x_.property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
      if (title) title = latin1_to_utf8(*title);
    }
    // A blank title is treated as none, and info.title keeps its default.
    if (title && !only_white_space(*title)) info.title = std::move(*title);
    info.minimized = iconic;
    info.tool_window = tool_window(window);
    return info;
  }

  std::mutex mutex_;  // one request sequence at a time on the shared connection
  xcb::Connection x_;
  Atoms atoms_;
  // Generation of the connection that atoms_ was read from.
  unsigned atoms_generation_ = 0;
};

}  // namespace

std::shared_ptr<WindowSystem> create_x11_window_system() {
  return std::make_shared<X11WindowSystem>();
}

}  // namespace nivora::platform
