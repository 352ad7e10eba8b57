// Browser control: the browser_* tools over the in-app browser, the user's own browser (the bridge to
// our extension) and the worker browser; the chat page's panel commands and the browser settings.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/command_table.hpp"
#include "tools/tool_reply.hpp"

namespace nivora {
class App;
}
namespace nivora::tools {
class CancelToken;
class ToolRegistry;
}  // namespace nivora::tools

namespace nivora::browser {

// Registers the managed states (BrowserState, WebviewBrowserState, BridgeState, UserBrowserState),
// starts the bridge's socket server and registers the browser commands.
void register_browser(App& app);

// One browser_* tool call as the tool router hands it over: the full tool name, its arguments, the
// task and the chat's browser session ("default" when the request has none). The reply carries an
// artifact for a worker's screenshot or download.
[[nodiscard]] std::expected<tools::ToolReply, std::string> run_browser_tool(App& app, const std::string& name,
                                                                            const Json& args,
                                                                            const std::optional<std::string>& task_id,
                                                                            const std::string& session);

// The browser_* tools and connect_browser, registered with their path arguments.
void register_browser_tools(tools::ToolRegistry& registry);

// The connect_browser tool; "Мост браузера недоступен" without a bridge.
[[nodiscard]] std::expected<Json, std::string> run_connect_browser(App& app, const Json& args,
                                                                   const tools::CancelToken* token);

}  // namespace nivora::browser
