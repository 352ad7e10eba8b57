// Small XCB helpers shared by the X11 platform pieces: owned replies, a lazily opened connection,
// interned atoms and properties. Every X11 piece keeps a connection of its own, so errors come back
// per request and nothing touches the Xlib error handlers GTK relies on.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nivora::platform::xcb {

// An owned reply (or error) of XCB, freed on scope exit.
template <class T>
struct Reply {
  T* value = nullptr;
  Reply() = default;
  explicit Reply(T* v) : value(v) {}
  Reply(Reply&& other) noexcept : value(other.value) { other.value = nullptr; }
  Reply& operator=(Reply&& other) noexcept {
    std::swap(value, other.value);
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { std::free(value); }
  T* operator->() const { return value; }
  T* get() const { return value; }
  explicit operator bool() const { return value != nullptr; }
};

// A connection to $DISPLAY opened on first use and again after it broke. Not thread-safe by itself:
// its owner serialises use.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  // True when connected (opening the connection when needed).
  bool ensure() {
    if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) return true;
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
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
    screen_ = screens.data;
    ++generation_;
    return true;
  }

  [[nodiscard]] xcb_connection_t* get() const { return connection_; }
  [[nodiscard]] xcb_screen_t* screen() const { return screen_; }
  [[nodiscard]] xcb_window_t root() const { return screen_->root; }
  // Grows each time a new connection is opened: cached atoms and extension data must be read again.
  [[nodiscard]] unsigned generation() const { return generation_; }

  xcb_atom_t atom(std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr)};
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // A property's raw bytes, or nothing when absent or of another type (any type when `type` is 0).
  std::optional<std::string> property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1u << 20), nullptr)};
    if (!reply || reply->type == XCB_ATOM_NONE || (type != XCB_ATOM_ANY && reply->type != type)) return std::nullopt;
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
  }

  // A property of 32-bit items (windows, atoms, cardinals).
  std::vector<std::uint32_t> property32(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    std::vector<std::uint32_t> items;
    auto bytes = this->property(window, property, type);
    if (!bytes) return items;
    items.resize(bytes->size() / 4);
    std::memcpy(items.data(), bytes->data(), items.size() * 4);
    return items;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  unsigned generation_ = 0;
};

}  // namespace nivora::platform::xcb
