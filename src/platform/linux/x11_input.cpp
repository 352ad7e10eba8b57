// Synthetic input through XTest on an XCB connection of its own. Keys are found in the core keyboard
// mapping; spare keycodes (those with no symbol) are lent out for symbols the layout lacks and given
// back exactly as they were. Lending goes through XKB, all keys in one request: every keymap change
// is announced to every client of the display, and window managers answer each by grabbing their
// keys again, so a change per key made long typing stall the window manager.
#include <poll.h>
#include <sys/uio.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>
// The XKB protocol header names a member `explicit`, which C++ reserves.
#define explicit explicit_components
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

  // Toolkits read a key's symbol when they take its event from their queue, and X queues a
  // program's events in the order it was sent them: a ping (_NET_WM_PING) sent to the focused
  // window after the keys is answered only once every key before it has been read, with the symbols
  // it had. Programs that take no pings, and a focus on no program's window, answer false.
  bool wait_until_read(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mutex_);
    if (!ready()) return false;
    xcb_connection_t* c = x_.get();
    const xcb_atom_t protocols = x_.atom("WM_PROTOCOLS");
    const xcb_atom_t ping = x_.atom("_NET_WM_PING");
    if (protocols == XCB_ATOM_NONE || ping == XCB_ATOM_NONE) return false;
    const auto takes_pings = [&](xcb_window_t window) {
      const auto listed = x_.property32(window, protocols, XCB_ATOM_ATOM);
      return std::ranges::find(listed, ping) != listed.end();
    };
    // The window with the focus, or the nearest of its parents that belongs to a program.
    xcb_window_t target = XCB_WINDOW_NONE;
    Reply<xcb_get_input_focus_reply_t> focus{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
    xcb_window_t window = focus ? focus->focus : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
    for (int level = 0;
         level < 8 && window != XCB_WINDOW_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && window != x_.root();
         ++level) {
      if (takes_pings(window)) {
        target = window;
        break;
      }
      Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr)};
      window = tree ? tree->parent : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
    }
    if (target == XCB_WINDOW_NONE) return false;
    // The answer goes to the root window for the clients that listen to its children.
    const std::uint32_t listen = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, x_.root(), XCB_CW_EVENT_MASK, &listen);
    const std::uint32_t serial = 0x6e690000u | (++pings_ & 0xffffu);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target;
    message.type = protocols;
    message.data.data32[0] = ping;
    message.data.data32[1] = serial;
    message.data.data32[2] = target;
    xcb_send_event(c, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(c);
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!answered && xcb_connection_has_error(c) == 0) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
          const auto* reply = reinterpret_cast<const xcb_client_message_event_t*>(event);
          answered = answered ||
                     (reply->type == protocols && reply->data.data32[0] == ping && reply->data.data32[1] == serial);
        }
        std::free(event);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (answered || left.count() <= 0) break;
      pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
      (void)::poll(&descriptor, 1, static_cast<int>(left.count()) + 1);
    }
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c, x_.root(), XCB_CW_EVENT_MASK, &none);
    xcb_flush(c);
    return answered;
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

  static KeyRow symbol_row(KeySymbol lower, KeySymbol upper) {
    // One group: one level (the ONE_LEVEL type) when both symbols are one, else two (TWO_LEVEL, the
    // second with Shift); their indices are 0 and 1 in every keymap. Neither Caps Lock nor the active
    // layout changes what the key types.
    const bool two = upper != 0 && upper != lower;
    xcb_xkb_key_sym_map_t header{};
    header.kt_index[0] = two ? 1 : 0;
    header.groupInfo = 1;
    header.width = two ? 2 : 1;
    header.nSyms = two ? 2 : 1;
    KeyRow row(sizeof header + header.nSyms * sizeof(xcb_keysym_t));
    std::memcpy(row.data(), &header, sizeof header);
    const xcb_keysym_t values[2] = {lower, upper};
    std::memcpy(row.data() + sizeof header, values, header.nSyms * sizeof(xcb_keysym_t));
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
      rows[code] = symbol_row(symbols.first, symbols.second);
    }
    if (!xkb_write(rows, &saved_xkb_)) return false;
    for (const auto& [code, symbols] : keys) {
      if (!saved_.contains(code)) {
        saved_[code] =
            std::vector<KeySymbol>(symbols_.begin() + index(code, 0), symbols_.begin() + index(code, 0) + per_keycode_);
      }
      std::fill_n(symbols_.begin() + static_cast<std::ptrdiff_t>(index(code, 0)), per_keycode_, 0);
      symbols_[index(code, 0)] = symbols.first;
      if (per_keycode_ > 1 && symbols.second != symbols.first) symbols_[index(code, 0) + 1] = symbols.second;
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
  std::uint32_t pings_ = 0;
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
