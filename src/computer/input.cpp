// Mouse and keyboard input over the platform injector. Typing lends spare keys: each character's
// symbol goes onto a key of its own in a single group, so the active layout cannot change what it
// types. A key keeps its symbol until the program has had time to read the keys typed with it
// (programs look the symbol up when they read the event, not when it was sent), and every lent key
// gets its old symbols back before the operation returns.
#include "src/computer/input.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "base/utf8.hpp"
#include "src/computer/geometry.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::computer {

using platform::KeyCode;
using namespace std::chrono_literals;

namespace {

constexpr KeySymbol kReturn = 0xff0d;
constexpr KeySymbol kTab = 0xff09;
constexpr KeySymbol kSpace = 0x20;
constexpr KeySymbol kShiftLeft = 0xffe1;
// How long a program gets to read keys before their symbols change again.
constexpr auto kSettle = 50ms;
// How long a program that confirms its reading is waited for.
constexpr auto kReadLimit = 2000ms;
// Characters sent between two looks at the stop, and the pause after them that keeps the typing
// close to what the program has read (so that a stop ends it, not only this call).
constexpr std::size_t kTypingGroup = 50;
constexpr auto kTypingPace = 10ms;

std::expected<platform::PixelPoint, base::Failure> pixel_target(const Services& services, double x, double y) {
  const double scale = dpi_scale(services);
  const platform::PixelPoint pixel{to_pixels(x, scale), to_pixels(y, scale)};
  // A point outside every monitor is refused, never moved onto one.
  if (services.screen != nullptr && !pixel_on_a_monitor(services.screen->monitors(), pixel.x, pixel.y)) {
    return std::unexpected(std::string(kCursorMoveFailed));
  }
  return pixel;
}

std::expected<void, base::Failure> place_pointer(const Services& services, platform::PixelPoint pixel) {
  if (services.input == nullptr || !services.input->move_pointer(pixel.x, pixel.y) || !services.input->sync()) {
    return std::unexpected(std::string(kCursorMoveFailed));
  }
  return {};
}

// Buttons and keys an operation holds down, and keys it lent: let go and given back on every way out.
class HeldInput {
 public:
  explicit HeldInput(const Services& services) : services_(services) {}
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;
  ~HeldInput() { finish(); }

  bool press_button(MouseButton button) {
    if (!services_.input->button(button, true)) return false;
    buttons_.push_back(button);
    return true;
  }
  bool release_button(MouseButton button) {
    std::erase(buttons_, button);
    return services_.input->button(button, false);
  }
  bool press_key(KeyCode code) {
    if (!services_.input->key(code, true)) return false;
    keys_.push_back(code);
    return true;
  }
  bool release_key(KeyCode code) {
    if (auto it = std::ranges::find(keys_, code); it != keys_.end()) keys_.erase(it);
    return services_.input->key(code, false);
  }

  // Gives the keys these symbols; keys lent before are given their new symbols once the program
  // has read the keys typed with the old ones.
  bool lend(const std::vector<std::pair<KeyCode, std::pair<KeySymbol, KeySymbol>>>& keys) {
    if (keys.empty()) return true;
    if (!lent_.empty()) settle();
    for (const auto& key : keys) lent_.insert(key.first);
    return services_.input->map_keys(keys);
  }

  // Releases what is down, then lets the program read the last keys and gives the lent keys back.
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (!keys_.empty() || !buttons_.empty()) {
      for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) (void)services_.input->key(*it, false);
      for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) (void)services_.input->button(*it, false);
      keys_.clear();
      buttons_.clear();
      (void)services_.input->sync();
    }
    if (lent_.empty()) return;
    settle();
    const std::vector<KeyCode> keys(lent_.begin(), lent_.end());
    (void)services_.input->restore_keys(keys);
    (void)services_.input->sync();
    lent_.clear();
  }

 private:
  // Until the program has read the keys sent so far: confirmed when it can say so, else a while.
  // A program that falls behind (a long text field redrawn at every key) reads keys well after they
  // were sent, so a fixed while alone lets a key be read with the symbol its key was given next.
  void settle() {
    if (!services_.input->wait_until_read(kReadLimit)) services_.wait(kSettle);
  }

  const Services& services_;
  std::vector<MouseButton> buttons_;
  std::vector<KeyCode> keys_;
  std::set<KeyCode> lent_;
  bool finished_ = false;
};

std::unexpected<std::string> refused() {
  return std::unexpected(std::string(kInputRefused));
}

// Keyboard operations lend the same spare keys: one at a time.
std::mutex& keyboard_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool is_ascii_letter(KeySymbol symbol) {
  return symbol >= 'a' && symbol <= 'z';
}

}  // namespace

std::expected<void, base::Failure> move_cursor(const Services& services, double x, double y) {
  auto pixel = pixel_target(services, x, y);
  if (!pixel) return std::unexpected(pixel.error());
  return place_pointer(services, *pixel);
}

std::expected<void, base::Failure> click_at(const Services& services, double x, double y, MouseButton button,
                                            unsigned count) {
  auto pixel = pixel_target(services, x, y);
  if (!pixel) return std::unexpected(pixel.error());
  if (auto placed = place_pointer(services, *pixel); !placed) return placed;
  services.wait(20ms);
  HeldInput held(services);
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    if (!held.press_button(button) || !held.release_button(button) || !services.input->sync()) return refused();
    services.wait(20ms);
  }
  return {};
}

std::expected<void, base::Failure> drag_mouse(const Services& services, double from_x, double from_y, double to_x,
                                              double to_y, MouseButton button) {
  // Every point of the path is checked before anything moves: a drag never starts that cannot end.
  std::vector<platform::PixelPoint> path;
  for (int step = 0; step <= 8; ++step) {
    const double t = step * 0.125;
    auto pixel = pixel_target(services, from_x + (to_x - from_x) * t, from_y + (to_y - from_y) * t);
    if (!pixel) return std::unexpected(pixel.error());
    path.push_back(*pixel);
  }
  if (auto placed = place_pointer(services, path.front()); !placed) return placed;
  services.wait(20ms);
  HeldInput held(services);
  if (!held.press_button(button) || !services.input->sync()) return refused();
  services.wait(30ms);
  for (std::size_t step = 1; step < path.size(); ++step) {
    if (auto placed = place_pointer(services, path[step]); !placed) return placed;
    services.wait(12ms);
  }
  if (!held.release_button(button) || !services.input->sync()) return refused();
  return {};
}

std::int64_t wheel_clicks(double notches) {
  const double units = static_cast<double>(saturate_i32(std::round(notches * 120.0)));
  const auto clicks = static_cast<std::int64_t>(std::round(units / 120.0));
  return std::clamp<std::int64_t>(clicks, -kMaxWheelClicks, kMaxWheelClicks);
}

std::expected<void, base::Failure> scroll_wheel(const Services& services, std::optional<Point> position, double dx,
                                                double dy) {
  if (position) {
    if (auto moved = move_cursor(services, position->x, position->y); !moved) return moved;
  }
  const std::int64_t vertical = wheel_clicks(dy);
  const std::int64_t horizontal = wheel_clicks(dx);
  if (vertical == 0 && horizontal == 0) return {};
  if (services.input == nullptr) return refused();
  using Wheel = platform::InputInjector::Wheel;
  for (std::int64_t i = 0; i < std::abs(vertical); ++i) {
    if (!services.input->wheel_click(vertical > 0 ? Wheel::up : Wheel::down)) return refused();
  }
  for (std::int64_t i = 0; i < std::abs(horizontal); ++i) {
    if (!services.input->wheel_click(horizontal > 0 ? Wheel::left : Wheel::right)) return refused();
  }
  if (!services.input->sync()) return refused();
  return {};
}

KeySymbol symbol_of_char(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySymbol>(c);
  return 0x01000000u + static_cast<KeySymbol>(c);
}

// On X11 a character reaches a program only as the symbol of a key, and the line break and the tab
// are the symbols of Return and Tab: that is what programs read as "\r" and "\t" (the symbol of a
// control character's code point is dropped by the toolkits' input methods, so a line break sent
// that way would vanish from the text). A "\r\n" is one line break.
std::vector<KeySymbol> typing_symbols(std::u32string_view text) {
  std::vector<KeySymbol> symbols;
  symbols.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'\r') {
      if (i + 1 < text.size() && text[i + 1] == U'\n') continue;
      symbols.push_back(kReturn);
    } else if (c == U'\n') {
      symbols.push_back(kReturn);
    } else if (c == U'\t') {
      symbols.push_back(kTab);
    } else {
      symbols.push_back(symbol_of_char(c));
    }
  }
  return symbols;
}

std::expected<void, base::Failure> type_unicode_text(const Services& services, std::string_view text) {
  const auto symbols = typing_symbols(base::utf8_decode(text));
  if (symbols.empty()) return {};
  if (services.input == nullptr) return refused();
  std::lock_guard keyboard(keyboard_mutex());
  // Return and Tab are in every layout; everything else goes onto lent keys.
  std::map<KeySymbol, KeyCode> fixed;
  for (const KeySymbol symbol : {kReturn, kTab}) {
    if (auto code = services.input->keycode_for(symbol)) fixed[symbol] = *code;
  }
  const auto spare = services.input->spare_keycodes();
  // A lent key holds two symbols, the second typed with Shift held, so one keymap change gives a
  // stretch twice as many symbols: every change is announced to every program on the display, and
  // window managers answer each by grabbing their keys again, so ordinary text (forty-odd distinct
  // characters against some twenty spare keys) cost a change every few words. The second symbols
  // are taken only once every key holds a first one, and a space is never typed with Shift (input
  // methods bind Shift+Space) while a plain slot is free for it.
  const auto shift = services.input->keycode_for(kShiftLeft);
  struct Slot {
    KeyCode code;
    bool shifted;
    auto operator<=>(const Slot&) const = default;
  };
  std::vector<Slot> slots;
  for (const KeyCode code : spare) slots.push_back({code, false});
  if (shift) {
    for (const KeyCode code : spare) slots.push_back({code, true});
  }
  HeldInput held(services);
  std::size_t typed = 0;
  std::size_t position = 0;
  // What each slot holds now. A stretch of text keeps the slots whose symbols it needs and gives the
  // others the symbols it lacks, all in one keymap change.
  std::map<KeySymbol, Slot> lent;
  std::map<Slot, KeySymbol> holding;
  while (position < symbols.size()) {
    // The next stretch of text whose symbols fit on the slots at once.
    std::set<KeySymbol> needed;
    std::size_t end = position;
    for (; end < symbols.size(); ++end) {
      const KeySymbol symbol = symbols[end];
      if (fixed.contains(symbol) || needed.contains(symbol)) continue;
      if (needed.size() == slots.size()) break;
      needed.insert(symbol);
    }
    if (end == position) {
      return std::unexpected(std::string("Не удалось ввести текст: в раскладке клавиатуры нет свободных клавиш"));
    }
    std::vector<Slot> free;
    for (const Slot& slot : slots) {
      auto held_symbol = holding.find(slot);
      if (held_symbol == holding.end() || !needed.contains(held_symbol->second)) free.push_back(slot);
    }
    // A space that is not lent yet takes the first free slot without Shift (a shifted one only when
    // the stretch keeps every plain one).
    std::vector<KeySymbol> missing;
    for (const KeySymbol symbol : needed) {
      if (!lent.contains(symbol)) missing.push_back(symbol);
    }
    std::stable_partition(missing.begin(), missing.end(), [](KeySymbol symbol) { return symbol == kSpace; });
    std::set<Slot> taken;
    std::set<KeyCode> changed;
    for (const KeySymbol symbol : missing) {
      auto slot = std::ranges::find_if(
          free, [&](const Slot& s) { return !taken.contains(s) && (symbol != kSpace || !s.shifted); });
      if (slot == free.end()) slot = std::ranges::find_if(free, [&](const Slot& s) { return !taken.contains(s); });
      taken.insert(*slot);
      if (auto old = holding.find(*slot); old != holding.end()) lent.erase(old->second);
      holding[*slot] = symbol;
      lent[symbol] = *slot;
      changed.insert(slot->code);
    }
    // A key whose either symbol changed is written whole; a level nothing holds repeats the other.
    std::vector<std::pair<KeyCode, std::pair<KeySymbol, KeySymbol>>> keys;
    for (const KeyCode code : changed) {
      const auto first = holding.find(Slot{code, false});
      const auto second = holding.find(Slot{code, true});
      const KeySymbol lower = first != holding.end() ? first->second : second->second;
      const KeySymbol upper = second != holding.end() ? second->second : lower;
      keys.push_back({code, {lower, upper}});
    }
    if (!held.lend(keys)) return refused();
    for (; position < end; ++position) {
      const KeySymbol symbol = symbols[position];
      if (auto it = fixed.find(symbol); it != fixed.end()) {
        if (!held.press_key(it->second) || !held.release_key(it->second)) return refused();
      } else {
        const Slot slot = lent[symbol];
        if (slot.shifted && !held.press_key(*shift)) return refused();
        if (!held.press_key(slot.code) || !held.release_key(slot.code)) return refused();
        if (slot.shifted && !held.release_key(*shift)) return refused();
      }
      ++typed;
      if (typed % kTypingGroup == 0 || position + 1 == end) {
        if (!services.input->sync()) return refused();
        if (position + 1 < symbols.size() && typed % kTypingGroup == 0 && services.wait_or_stop(kTypingPace)) {
          return std::unexpected(base::stopped("Ввод остановлен пользователем: набрано " + std::to_string(typed) +
                                               " из " + std::to_string(symbols.size()) + " символов"));
        }
      }
    }
  }
  held.finish();
  return {};
}

std::optional<KeySymbol> key_symbol(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return static_cast<KeySymbol>(c);
    if (c >= 'A' && c <= 'Z') return static_cast<KeySymbol>(c - 'A' + 'a');
    if (c >= '0' && c <= '9') return static_cast<KeySymbol>(c);
    return std::nullopt;
  }
  static const std::map<std::string_view, KeySymbol> names{
      {"enter", kReturn},     {"return", kReturn},   {"tab", kTab},
      {"space", 0x20},        {"spacebar", 0x20},    {"backspace", 0xff08},
      {"delete", 0xff08},     {"del", 0xffff},       {"forward_delete", 0xffff},
      {"esc", 0xff1b},        {"escape", 0xff1b},    {"up", 0xff52},
      {"arrowup", 0xff52},    {"down", 0xff54},      {"arrowdown", 0xff54},
      {"left", 0xff51},       {"arrowleft", 0xff51}, {"right", 0xff53},
      {"arrowright", 0xff53}, {"home", 0xff50},      {"end", 0xff57},
      {"pageup", 0xff55},     {"page_up", 0xff55},   {"pagedown", 0xff56},
      {"page_down", 0xff56},  {"pause", 0xff13},     {"break", 0xff13},
      {"ins", 0xff63},        {"insert", 0xff63},
  };
  if (auto it = names.find(name); it != names.end()) return it->second;
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int number = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (name[1] != '0' && number >= 1 && number <= 12) return static_cast<KeySymbol>(0xffbe + number - 1);
  }
  return std::nullopt;
}

std::optional<KeySymbol> modifier_symbol(std::string_view name) {
  static const std::map<std::string_view, KeySymbol> names{
      {"cmd", 0xffeb},   {"command", 0xffeb}, {"win", 0xffeb},  {"windows", 0xffeb},
      {"meta", 0xffeb},  {"super", 0xffeb},   {"ctrl", 0xffe3}, {"control", 0xffe3},
      {"shift", 0xffe1}, {"alt", 0xffe9},     {"opt", 0xffe9},  {"option", 0xffe9},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

std::string unknown_key_message(std::string_view name) {
  return "Неизвестная клавиша: " + std::string(name) +
         ". Есть: enter, tab, space, backspace, del, escape, up/down/left/right, home, end, pageup, pagedown, "
         "pause, insert, f1–f12, буква, цифра";
}

std::expected<void, base::Failure> send_key_chord(const Services& services, std::string_view key,
                                                  std::span<const std::string> modifiers) {
  const auto symbol = key_symbol(key);
  if (!symbol) return std::unexpected(unknown_key_message(key));
  if (services.input == nullptr) return refused();
  std::lock_guard keyboard(keyboard_mutex());
  // A modifier works only on a key the layout binds to it; one the layout lacks is left out.
  std::vector<KeyCode> held_modifiers;
  for (const auto& name : modifiers) {
    if (auto modifier = modifier_symbol(name)) {
      if (auto code = services.input->keycode_for(*modifier)) held_modifiers.push_back(*code);
    }
  }
  HeldInput held(services);
  auto code = services.input->keycode_for(*symbol);
  if (!code) {
    const auto spare = services.input->spare_keycodes();
    if (spare.empty()) return refused();
    const KeySymbol upper = is_ascii_letter(*symbol) ? *symbol - 'a' + 'A' : *symbol;
    if (!held.lend({{spare.front(), {*symbol, upper}}})) return refused();
    code = spare.front();
  }
  for (const KeyCode modifier : held_modifiers) {
    if (!held.press_key(modifier)) return refused();
  }
  if (!held.press_key(*code) || !held.release_key(*code)) return refused();
  for (auto it = held_modifiers.rbegin(); it != held_modifiers.rend(); ++it) {
    if (!held.release_key(*it)) return refused();
  }
  if (!services.input->sync()) return refused();
  held.finish();
  return {};
}

}  // namespace nivora::computer
