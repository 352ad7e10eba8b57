// Synthetic mouse and keyboard input into the desktop's input stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace nivora::platform {

enum class MouseButton { left, right, middle };

// A key symbol of the desktop (an X11 keysym: Latin-1 as is, other Unicode as 0x01000000 + code point).
using KeySymbol = std::uint32_t;
using KeyCode = std::uint8_t;

// The primitives; the rules of typing, chords and clicks are the caller's. Every call reports whether
// the system took the input; a refused call changes nothing that the caller must undo.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Moves the pointer to a physical pixel of the desktop.
  [[nodiscard]] virtual bool move_pointer(std::int32_t x, std::int32_t y) = 0;
  [[nodiscard]] virtual bool button(MouseButton button, bool down) = 0;
  // One wheel click: vertical up (away from the user) or down, horizontal left or right.
  enum class Wheel { up, down, left, right };
  [[nodiscard]] virtual bool wheel_click(Wheel direction) = 0;

  // The key that produces `symbol` in the current keyboard mapping, if any.
  [[nodiscard]] virtual std::optional<KeyCode> keycode_for(KeySymbol symbol) = 0;
  // Keys with no symbol at all, free to be given one for a while.
  [[nodiscard]] virtual std::vector<KeyCode> spare_keycodes() = 0;
  // Gives each key the symbols (lower, upper) in one group; true when the system took the mapping.
  [[nodiscard]] virtual bool map_keys(std::span<const std::pair<KeyCode, std::pair<KeySymbol, KeySymbol>>> keys) = 0;
  // Puts back what the keys carried before map_keys touched them.
  [[nodiscard]] virtual bool restore_keys(std::span<const KeyCode> keys) = 0;
  [[nodiscard]] virtual bool key(KeyCode code, bool down) = 0;
  // Hands everything sent so far to the system and waits until it has taken it.
  [[nodiscard]] virtual bool sync() = 0;
  // Waits, at most `limit`, until the program that takes the keys has read every key sent so far;
  // false when that cannot be known (the caller then gives it a fixed while).
  [[nodiscard]] virtual bool wait_until_read(std::chrono::milliseconds /*limit*/) { return false; }
};

// XTest on its own XCB connection; connects lazily, every call answers false without a display.
[[nodiscard]] std::shared_ptr<InputInjector> create_x11_input();

}  // namespace nivora::platform
