// Synthetic input through XTest on an XCB connection of its own. Keys are found in the core keyboard
// mapping; spare keycodes (those with no symbol) are lent out for symbols the layout lacks and given
// back exactly as they were.
#include <xcb/xtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "src/platform/input_injector.hpp"
#include "src/platform/linux/xcb_support.hpp"

namespace nivora::platform {
namespace {

using xcb::Reply;

class X11Input final : public InputInjector {
 public:
  bool move_pointer(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    if (!ready()) return false;
    if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) return false;
    return fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  }

  bool button(MouseButton which, bool down) override {
    std::lock_guard lock(mutex_);
    if (!ready()) return false;
    const std::uint8_t detail = which == MouseButton::left ? 1 : which == MouseButton::middle ? 2 : 3;
    return fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, detail);
  }

  bool wheel_click(Wheel direction) override {
    std::lock_guard lock(mutex_);
    if (!ready()) return false;
    const std::uint8_t detail = direction == Wheel::up     ? 4
                                : direction == Wheel::down ? 5
                                : direction == Wheel::left ? 6
                                                           : 7;
    return fake(XCB_BUTTON_PRESS, detail) && fake(XCB_BUTTON_RELEASE, detail);
  }

  std::optional<KeyCode> keycode_for(KeySymbol symbol) override {
    std::lock_guard lock(mutex_);
    if (!ready() || !load_mapping()) return std::nullopt;
    // The first column (no modifier) first, then any other.
    for (int column = 0; column < per_keycode_; ++column) {
      for (int code = min_keycode_; code <= max_keycode_; ++code) {
        if (symbols_[index(code, column)] == symbol) return static_cast<KeyCode>(code);
      }
    }
    return std::nullopt;
  }

  std::vector<KeyCode> spare_keycodes() override {
    std::lock_guard lock(mutex_);
    std::vector<KeyCode> spare;
    if (!ready() || !load_mapping()) return spare;
    for (int code = min_keycode_; code <= max_keycode_; ++code) {
      bool empty = true;
      for (int column = 0; column < per_keycode_ && empty; ++column) empty = symbols_[index(code, column)] == 0;
      if (empty) spare.push_back(static_cast<KeyCode>(code));
    }
    return spare;
  }

  bool map_keys(std::span<const std::pair<KeyCode, std::pair<KeySymbol, KeySymbol>>> keys) override {
    std::lock_guard lock(mutex_);
    if (!ready() || !load_mapping()) return false;
    std::vector<std::pair<KeyCode, std::vector<KeySymbol>>> rows;
    for (const auto& [code, symbols] : keys) {
      if (code < min_keycode_ || code > max_keycode_) return false;
      if (!saved_.contains(code)) {
        saved_[code] =
            std::vector<KeySymbol>(symbols_.begin() + index(code, 0), symbols_.begin() + index(code, 0) + per_keycode_);
      }
      std::vector<KeySymbol> row(static_cast<std::size_t>(per_keycode_), 0);
      row[0] = symbols.first;
      if (per_keycode_ > 1) row[1] = symbols.second;
      rows.emplace_back(code, std::move(row));
    }
    return set_rows(rows);
  }

  bool restore_keys(std::span<const KeyCode> keys) override {
    std::lock_guard lock(mutex_);
    if (!ready()) return false;
    std::vector<std::pair<KeyCode, std::vector<KeySymbol>>> rows;
    for (const KeyCode code : keys) {
      auto saved = saved_.find(code);
      if (saved == saved_.end()) continue;
      rows.emplace_back(code, std::move(saved->second));
      saved_.erase(saved);
    }
    return set_rows(rows);
  }

  bool key(KeyCode code, bool down) override {
    std::lock_guard lock(mutex_);
    if (!ready()) return false;
    return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code);
  }

  bool sync() override {
    std::lock_guard lock(mutex_);
    if (!ready()) return false;
    xcb_connection_t* c = x_.get();
    Reply<xcb_get_input_focus_reply_t> synced{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
    bool ok = static_cast<bool>(synced);
    // Refused events come back as errors of their checked requests.
    for (const auto cookie : pending_) {
      Reply<xcb_generic_error_t> error{xcb_request_check(c, cookie)};
      if (error) ok = false;
    }
    pending_.clear();
    return ok;
  }

 private:
  bool ready() {
    if (!x_.ensure()) return false;
    if (generation_ != x_.generation()) {
      generation_ = x_.generation();
      pending_.clear();
      mapping_loaded_ = false;
      const xcb_query_extension_reply_t* data = xcb_get_extension_data(x_.get(), &xcb_test_id);
      xtest_ = data != nullptr && data->present != 0;
    }
    return xtest_;
  }

  bool fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_connection_t* c = x_.get();
    const xcb_window_t root = type == XCB_MOTION_NOTIFY ? x_.root() : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
    pending_.push_back(xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, root, x, y, 0));
    return xcb_connection_has_error(c) == 0;
  }

  // Read afresh while no key is lent out (the user may switch layouts between calls); while keys
  // are lent out, the copy this object changed itself stays in use.
  bool load_mapping() {
    if (mapping_loaded_ && !saved_.empty()) return true;
    xcb_connection_t* c = x_.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    min_keycode_ = setup->min_keycode;
    max_keycode_ = setup->max_keycode;
    Reply<xcb_get_keyboard_mapping_reply_t> reply{xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(min_keycode_),
                                 static_cast<std::uint8_t>(max_keycode_ - min_keycode_ + 1)),
        nullptr)};
    if (!reply || reply->keysyms_per_keycode == 0) return false;
    per_keycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    symbols_.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    if (symbols_.size() < static_cast<std::size_t>((max_keycode_ - min_keycode_ + 1) * per_keycode_)) return false;
    mapping_loaded_ = true;
    return true;
  }

  [[nodiscard]] std::size_t index(int code, int column) const {
    return static_cast<std::size_t>((code - min_keycode_) * per_keycode_ + column);
  }

  // All rows in flight at once, then one wait for the answers.
  bool set_rows(const std::vector<std::pair<KeyCode, std::vector<KeySymbol>>>& rows) {
    xcb_connection_t* c = x_.get();
    std::vector<xcb_void_cookie_t> cookies;
    for (const auto& [code, row] : rows) {
      cookies.push_back(
          xcb_change_keyboard_mapping_checked(c, 1, code, static_cast<std::uint8_t>(per_keycode_), row.data()));
    }
    bool ok = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Reply<xcb_generic_error_t> error{xcb_request_check(c, cookies[i])};
      if (error) {
        ok = false;
        continue;
      }
      const auto& [code, row] = rows[i];
      std::copy(row.begin(), row.end(), symbols_.begin() + static_cast<std::ptrdiff_t>(index(code, 0)));
    }
    return ok;
  }

  std::mutex mutex_;
  xcb::Connection x_;
  unsigned generation_ = 0;
  bool xtest_ = false;
  std::vector<xcb_void_cookie_t> pending_;
  bool mapping_loaded_ = false;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  int per_keycode_ = 0;
  std::vector<KeySymbol> symbols_;
  std::map<KeyCode, std::vector<KeySymbol>> saved_;  // rows as they were before map_keys
};

}  // namespace

std::shared_ptr<InputInjector> create_x11_input() {
  return std::make_shared<X11Input>();
}

}  // namespace nivora::platform
