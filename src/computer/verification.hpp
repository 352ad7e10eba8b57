// The check after every mouse and keyboard action: the foreground window and the cursor now, and for
// clicks, typing and single keys whether the foreground window changed by a single pixel.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "src/computer/geometry.hpp"

namespace nivora::computer {

struct ActionSnapshot {
  std::uint32_t window_id = 0;
  std::int32_t pixel_width = 0;
  std::int32_t pixel_height = 0;
  std::vector<std::uint8_t> pixels;
};

inline constexpr std::string_view kUnchangedNote =
    "Окно после действия не изменилось ни на пиксель: ввод мог не дойти (игра с античитом, окно от имени "
    "администратора, клик мимо активного элемента). Не повторяй то же действие: попробуй один раз иначе, потом "
    "скажи человеку и предложи сделать этот шаг самому.";

// The foreground window's frame just before an action; none when it cannot be read.
[[nodiscard]] std::optional<ActionSnapshot> active_window_entry(const Services& services);
// The observation after the action; never fails.
[[nodiscard]] Json verify_action_effect(const Services& services, const std::optional<ActionSnapshot>& snapshot);

}  // namespace nivora::computer
