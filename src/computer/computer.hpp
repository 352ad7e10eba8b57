// Computer use in the application: the tools' entries for the router, and the overlay commands.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/computer/computer_tools.hpp"
#include "src/computer/services.hpp"
#include "tools/tool_registry.hpp"

namespace nivora {
class App;
}

namespace nivora::computer {

// Registers the managed OverlayController and the bodies of set_control_overlay and move_agent_cursor.
void register_computer(App& app);

// Registers the thirteen computer tools and the five ui_* tools.
void register_computer_tools(tools::ToolRegistry& registry);

// The application's platform services for one call with its stop.
[[nodiscard]] Services services_for(App& app, const tools::CancelToken* cancel);

// The router's entries; in a session that is not X11 they answer why nothing can be done.
[[nodiscard]] std::expected<ComputerOutcome, base::Failure> run_computer_tool(App& app, std::string_view name,
                                                                              const nlohmann::json& args,
                                                                              const tools::CancelToken* cancel);
[[nodiscard]] std::expected<nlohmann::json, base::Failure> run_ui_tool(App& app, std::string_view name,
                                                                       const nlohmann::json& args,
                                                                       const tools::CancelToken* cancel);

}  // namespace nivora::computer
