// What ui_click and ui_set_value do to one element: its control patterns, else a click at its centre.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "src/computer/services.hpp"
#include "src/computer/ui_elements.hpp"

namespace nivora::computer {

// The done text ("invoke", "toggle", "select", "expand", "collapse", "focus" or "click (x, y)").
[[nodiscard]] std::expected<std::string, base::Failure> ui_element_action(const Services& services,
                                                                          const UiContext& context,
                                                                          const UiWalkEntry& entry,
                                                                          std::string_view action);
[[nodiscard]] std::expected<std::string, base::Failure> ui_click_at_point(const Services& services,
                                                                          const nlohmann::json& node);
[[nodiscard]] std::expected<void, base::Failure> set_ui_element_value(const UiContext& context,
                                                                      const UiWalkEntry& entry, std::string_view value);

}  // namespace nivora::computer
