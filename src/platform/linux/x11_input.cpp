// Synthetic input through XTest on an XCB connection of its own. Keys are found in the core keyboard
// mapping; spare keycodes (those with no symbol) are lent out for symbols the layout lacks and given
// back exactly as they were. Lending goes through XKB, all keys in one request: every keymap change
// is announced to every client of the display, and window managers answer each by grabbing their
// keys again, so a change per key made long typing stall the window manager.
#include <sys/uio.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>
// The XKB protocol header names a member `explicit`, which C++ reserves.
#define explicit explicit_components
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstring>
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
    if (xkb_) return xkb_map_keys(keys);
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
    if (xkb_) return xkb_restore_keys(keys);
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
      xkb_ = false;
      saved_xkb_.clear();
      const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(x_.get(), &xcb_xkb_id);
      if (xkb != nullptr && xkb->present != 0) {
        Reply<xcb_xkb_use_extension_reply_t> use{
            xcb_xkb_use_extension_reply(x_.get(), xcb_xkb_use_extension(x_.get(), 1, 0), nullptr)};
        xkb_ = use && use->supported != 0;
      }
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

  // A key's XKB symbols as the protocol carries them: the header and its symbols.
  using KeyRow = std::vector<std::uint8_t>;

  static KeyRow one_symbol_row(KeySymbol symbol) {
    // One group of one level (the ONE_LEVEL type, index 0 in every keymap): neither Shift, Caps Lock
    // nor the active layout changes what the key types.
    xcb_xkb_key_sym_map_t header{};
    header.groupInfo = 1;
    header.width = 1;
    header.nSyms = 1;
    KeyRow row(sizeof header + sizeof(xcb_keysym_t));
    std::memcpy(row.data(), &header, sizeof header);
    const xcb_keysym_t value = symbol;
    std::memcpy(row.data() + sizeof header, &value, sizeof value);
    return row;
  }

  // Writes `rows` in one request over the range they span; the keys between keep the symbols the
  // server has now, read just before. The rows the keys had are put in `before` when given.
  bool xkb_write(const std::map<KeyCode, KeyRow>& rows, std::map<KeyCode, KeyRow>* before) {
    if (rows.empty()) return true;
    xcb_connection_t* c = x_.get();
    const KeyCode first = rows.begin()->first;
    const KeyCode last = rows.rbegin()->first;
    const auto count = static_cast<std::uint8_t>(last - first + 1);
    Reply<xcb_xkb_get_map_reply_t> map{
        xcb_xkb_get_map_reply(c,
                              xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, 0, XCB_XKB_MAP_PART_KEY_SYMS, 0, 0, first,
                                              count, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                              nullptr)};
    if (!map || map->nKeySyms != count || map->firstKeySym != first) return false;
    xcb_xkb_get_map_map_t parts{};
    xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(map.get()), map->nTypes, map->nKeySyms, map->nKeyActions,
                               map->totalActions, map->totalKeyBehaviors, map->virtualMods, map->totalKeyExplicit,
                               map->totalModMapKeys, map->totalVModMapKeys, map->present, &parts);
    std::vector<std::uint8_t> wire;
    std::uint32_t total = 0;
    auto keys = xcb_xkb_get_map_map_syms_rtrn_iterator(map.get(), &parts);
    for (int code = first; code <= last; ++code) {
      if (keys.rem <= 0) return false;
      const auto* current = reinterpret_cast<const std::uint8_t*>(keys.data);
      const KeyRow now(current, current + sizeof(xcb_xkb_key_sym_map_t) + keys.data->nSyms * sizeof(xcb_keysym_t));
      const auto it = rows.find(static_cast<KeyCode>(code));
      const KeyRow& row = it != rows.end() ? it->second : now;
      if (it != rows.end() && before != nullptr && !before->contains(it->first)) (*before)[it->first] = now;
      xcb_xkb_key_sym_map_t header{};
      std::memcpy(&header, row.data(), sizeof header);
      total += header.nSyms;
      wire.insert(wire.end(), row.begin(), row.end());
      xcb_xkb_key_sym_map_next(&keys);
    }
    if (total > UINT16_MAX) return false;
    // Sent as it stands: the rows are already in the protocol's form.
    xcb_xkb_set_map_request_t request{};
    request.deviceSpec = XCB_XKB_ID_USE_CORE_KBD;
    request.present = XCB_XKB_MAP_PART_KEY_SYMS;
    request.minKeyCode = map->minKeyCode;
    request.maxKeyCode = map->maxKeyCode;
    request.firstKeySym = first;
    request.nKeySyms = count;
    request.totalSyms = static_cast<std::uint16_t>(total);
    static const xcb_protocol_request_t kSetMap = {3, &xcb_xkb_id, XCB_XKB_SET_MAP, 1};
    iovec pieces[5];
    pieces[2].iov_base = &request;
    pieces[2].iov_len = sizeof request;
    pieces[3].iov_base = nullptr;
    pieces[3].iov_len = 0;
    pieces[4].iov_base = wire.data();
    pieces[4].iov_len = wire.size();
    const xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, pieces + 2, &kSetMap)};
    Reply<xcb_generic_error_t> error{xcb_request_check(c, cookie)};
    return !error;
  }

  bool xkb_map_keys(std::span<const std::pair<KeyCode, std::pair<KeySymbol, KeySymbol>>> keys) {
    std::map<KeyCode, KeyRow> rows;
    for (const auto& [code, symbols] : keys) {
      if (code < min_keycode_ || code > max_keycode_) return false;
      rows[code] = one_symbol_row(symbols.first);
    }
    if (!xkb_write(rows, &saved_xkb_)) return false;
    for (const auto& [code, symbols] : keys) {
      if (!saved_.contains(code)) {
        saved_[code] =
            std::vector<KeySymbol>(symbols_.begin() + index(code, 0), symbols_.begin() + index(code, 0) + per_keycode_);
      }
      std::fill_n(symbols_.begin() + static_cast<std::ptrdiff_t>(index(code, 0)), per_keycode_, 0);
      symbols_[index(code, 0)] = symbols.first;
    }
    return true;
  }

  bool xkb_restore_keys(std::span<const KeyCode> keys) {
    std::map<KeyCode, KeyRow> rows;
    for (const KeyCode code : keys) {
      if (auto saved = saved_xkb_.find(code); saved != saved_xkb_.end()) rows[code] = saved->second;
    }
    const bool ok = xkb_write(rows, nullptr);
    for (const KeyCode code : keys) {
      if (ok) saved_xkb_.erase(code);
      auto saved = saved_.find(code);
      if (saved == saved_.end()) continue;
      if (ok) {
        std::copy(saved->second.begin(), saved->second.end(),
                  symbols_.begin() + static_cast<std::ptrdiff_t>(index(code, 0)));
        saved_.erase(saved);
      }
    }
    return ok;
  }

  std::mutex mutex_;
  xcb::Connection x_;
  bool xkb_ = false;
  std::map<KeyCode, KeyRow> saved_xkb_;  // XKB rows as they were before xkb_map_keys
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
