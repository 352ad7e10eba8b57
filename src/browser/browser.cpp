// The browser subsystem's registration and the router's entry for every browser_* tool.
#include "src/browser/browser.hpp"

#include "src/browser/webview_browser.hpp"
#include "src/browser/webview_tools.hpp"
#include "src/core/app.hpp"

namespace nivora::browser {

void register_browser(App& app) { register_webview_browser(app); }

std::expected<tools::ToolReply, std::string> run_browser_tool(App& app, const std::string& name, const Json& args,
                                                             const std::optional<std::string>& task_id,
                                                             const std::string& session) {
  (void)task_id;
  std::string_view action = name;
  while (action.starts_with("browser_")) action.remove_prefix(8);
  auto webview = app.states().get<WebviewBrowserState>();
  if (!webview) return std::unexpected(std::string(kBrowserNotOpen));
  auto reply = webview_browser_tool(*webview, session, std::string(action), args, true);
  if (!reply) return tools::ToolReply::failure(std::move(reply.error()));
  return tools::ToolReply::success(std::move(*reply));
}

}  // namespace nivora::browser
