// Mouse and keyboard input: positions in points, clicks, drags, the wheel, layout-independent typing
// and key chords. Every key and button an operation pressed is released before it returns, also when
// it fails half way or its call is stopped, and keys lent for typing get their old symbols back.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "src/computer/services.hpp"

namespace nivora::computer {

using platform::KeySymbol;
using platform::MouseButton;

inline constexpr std::string_view kCursorMoveFailed = "Не удалось переместить курсор";
inline constexpr std::string_view kInputRefused = "Синтетический ввод отклонён системой";

[[nodiscard]] std::expected<void, base::Failure> move_cursor(const Services& services, double x, double y);
// A count of 0 counts as 1.
[[nodiscard]] std::expected<void, base::Failure> click_at(const Services& services, double x, double y,
                                                          MouseButton button, unsigned count);
[[nodiscard]] std::expected<void, base::Failure> drag_mouse(const Services& services, double from_x, double from_y,
                                                            double to_x, double to_y, MouseButton button);
struct Point {
  double x = 0;
  double y = 0;
};
// dx, dy in notches: positive dy scrolls up, positive dx scrolls left.
[[nodiscard]] std::expected<void, base::Failure> scroll_wheel(const Services& services, std::optional<Point> position,
                                                              double dx, double dy);
// The wheel clicks a distance in notches becomes: one click per 120 units, rounded half away from
// zero, at most kMaxWheelClicks.
inline constexpr std::int64_t kMaxWheelClicks = 1000;
[[nodiscard]] std::int64_t wheel_clicks(double notches);

// Types the text as characters, whatever the keyboard layout; stops early when the call is stopped.
[[nodiscard]] std::expected<void, base::Failure> type_unicode_text(const Services& services, std::string_view text);
// The symbols typing sends for a text: line breaks as Return, tabs as Tab, other characters as
// themselves; a CR LF pair is one Return.
[[nodiscard]] std::vector<KeySymbol> typing_symbols(std::u32string_view text);
[[nodiscard]] KeySymbol symbol_of_char(char32_t c);

[[nodiscard]] std::expected<void, base::Failure> send_key_chord(const Services& services, std::string_view key,
                                                                std::span<const std::string> modifiers);
[[nodiscard]] std::optional<KeySymbol> key_symbol(std::string_view name);
[[nodiscard]] std::optional<KeySymbol> modifier_symbol(std::string_view name);

[[nodiscard]] std::string unknown_key_message(std::string_view name);

}  // namespace nivora::computer
