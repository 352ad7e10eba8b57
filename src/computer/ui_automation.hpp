// The five UI tools: ui_tree, ui_find, ui_click, ui_set_value and ui_read_text over a window's
// accessibility tree.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "src/computer/services.hpp"
#include "src/computer/ui_elements.hpp"

namespace nivora::computer {

[[nodiscard]] bool is_ui_automation_tool_name(std::string_view name);
[[nodiscard]] std::span<const std::string_view> ui_automation_tool_names();
[[nodiscard]] std::expected<nlohmann::json, base::Failure> ui_automation_tool(const Services& services,
                                                                              std::string_view name,
                                                                              const nlohmann::json& args);
// One of the five tools on an opened window.
[[nodiscard]] std::expected<nlohmann::json, base::Failure> ui_automation_dispatch(const Services& services,
                                                                                  std::string_view name,
                                                                                  const nlohmann::json& args,
                                                                                  const UiContext& context,
                                                                                  std::uint32_t window_id);

// The window's element among the programs of the bus: the program is found by its process id, the
// window among its top-level elements by title, then by position and size.
struct WindowFacts {
  std::uint32_t pid = 0;
  std::optional<std::string> title;
  platform::AccessibleExtents frame;  // physical pixels
};
[[nodiscard]] std::expected<AccessibleRef, base::Failure> window_element(AccessibilityBus& bus,
                                                                         const WindowFacts& window);

}  // namespace nivora::computer
