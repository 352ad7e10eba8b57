// The browser subsystem's registration and the router's entries: every browser_* tool goes to the
// user's browser when the chat works there, else to the in-app browser or the worker by the setting.
#include "src/browser/browser.hpp"

#include "src/browser/bridge.hpp"
#include "src/browser/browser_worker.hpp"
#include "src/browser/connect_browser.hpp"
#include "src/browser/native_host_install.hpp"
#include "src/browser/user_browser.hpp"
#include "src/browser/webview_browser.hpp"
#include "src/browser/webview_tools.hpp"
#include "src/core/app.hpp"
#include "src/core/tool_host.hpp"

namespace nivora::browser {

namespace {

// The connection guide's state: when it last opened a window, and how it looks at this machine.
struct ConnectGuideState {
  // Kept between calls of connect_browser, since each call is handed this same object.
  ConnectAttempts attempts;
  BrowserLocator locator;
};

// Turns a tool name into the bare action: "browser_open" becomes "open", 8 being the length of the
// prefix. The prefix is taken off as often as it stands in front, so "browser_browser_open" gives
// "open" too.
std::string action_of(std::string_view name) {
  while (name.starts_with("browser_")) name.remove_prefix(8);
  return std::string(name);
}

// A missing member, one that is not a string and an empty string all count as absent, so the
// caller has just one case to handle. The text is returned as a copy and stays valid when `value`
// is moved from afterwards.
std::optional<std::string> string_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The failed reply with the code of the failure's kind.
tools::ToolReply failure_reply(base::Failure failure) {
  tools::ToolError error(std::move(failure));
  return tools::ToolReply::failure(std::move(error.text), error.code);
}

}  // namespace

void register_browser(App& app) {
  register_browser_worker(app);
  register_webview_browser(app);
  // The bridge has to exist before the native-host commands, the user's browser and the guide's
  // locator, which all take it.
  auto bridge = register_bridge(app);
  register_native_host_commands(app, bridge);
  register_user_browser(app, bridge);
  auto guide = std::make_shared<ConnectGuideState>();
  guide->locator = machine_browser_locator(bridge);
  // run_connect_browser finds the guide through the managed states, so it is handed over once its
  // locator is set.
  app.states().manage(guide);
}

std::expected<tools::ToolReply, std::string> run_browser_tool(App& app, const std::string& name, const Json& args,
                                                              const std::optional<std::string>& task_id,
                                                              const std::string& session) {
  const std::string action = action_of(name);
  // A failure becomes a failed ToolReply and not the error side of the result, which is a plain
  // string and would lose the failure's code.
  const auto wrap = [](std::expected<Json, base::Failure> result) -> tools::ToolReply {
    if (!result) return failure_reply(std::move(result.error()));
    return tools::ToolReply::success(std::move(*result));
  };
  auto user = app.states().get<UserBrowserState>();
  auto bridge = app.states().get<BridgeState>();
  // Asked before the setting is looked at: a chat that works in the user's own browser stays there
  // whatever the mode is. Both states must be present, otherwise the call falls through to the
  // other browsers.
  if (user && bridge && user->targets(session, task_id, action, args)) {
    return wrap(user_browser_tool(user_browser_bridge_of(bridge), *user, session, task_id, action, args));
  }
  auto worker = app.states().get<BrowserState>();
  // Without a worker state the call goes to the in-app browser, just as in builtin mode.
  if (!worker || worker->mode() == BrowserMode::builtin) {
    auto webview = app.states().get<WebviewBrowserState>();
    if (!webview) return tools::ToolReply::failure(std::string(kBrowserNotOpen));
    return wrap(webview_browser_tool(*webview, session, action, args, true));
  }
  // The worker is given the full tool name, while the two browsers above get the action without
  // its prefix.
  auto result = worker->call(name, args);
  if (!result) return failure_reply(std::move(result.error()));
  // A worker's screenshot or download is a file of the task.
  if (name == "browser_screenshot" || name == "browser_download") {
    // A reply without a usable path is not an error; it leaves this block and is returned as a
    // plain success.
    if (auto path = string_member(*result, "path")) {
      return tools::tool_outcome_with_artifact(
          std::move(*result), tools::artifact_descriptor(*path, name == "browser_screenshot" ? "image" : "file"));
    }
  }
  return tools::ToolReply::success(std::move(*result));
}

std::expected<Json, std::string> run_connect_browser(App& app, const Json& args, const tools::CancelToken* token) {
  auto guide = app.states().get<ConnectGuideState>();
  // The guide alone is not enough: its locator was built on the bridge, so both states are
  // required.
  if (!guide || !app.states().get<BridgeState>()) return std::unexpected(std::string("Мост браузера недоступен"));
  return connect_browser_tool(guide->locator, guide->attempts, args, token);
}

namespace {

// The browser tools the engine knows, each served by whichever browser the chat works in.
constexpr std::string_view kBrowserTools[] = {
    "browser_open",
    "browser_show",
    "browser_get_page",
    "browser_click",
    "browser_type",
    "browser_press_key",
    "browser_hover",
    "browser_select",
    "browser_scroll",
    "browser_drag",
    "browser_wait",
    "browser_back",
    "browser_forward",
    "browser_reload",
    "browser_new_tab",
    "browser_list_tabs",
    "browser_switch_tab",
    "browser_close_tab",
    "browser_screenshot",
    "browser_extract",
    "browser_get_network_summary",
    "browser_get_cookies_metadata",
    "browser_download",
    "browser_upload",
};

std::expected<tools::ToolReply, std::string> browser_tool_call(const tools::ToolCall& call) {
  // Requests that carry no browser session all share the one named "default".
  return run_browser_tool(app_of(call), call.name(), call.args(), call.request.task_id,
                          call.request.browser_session_id.value_or("default"));
}

std::expected<Json, std::string> connect_browser_call(const tools::ToolCall& call) {
  return run_connect_browser(app_of(call), call.args(), call.token);
}

}  // namespace

void register_browser_tools(tools::ToolRegistry& registry) {
  for (const std::string_view name : kBrowserTools) {
    // Only these two tools name a file in their arguments: an upload reads "path" and a download
    // writes "destination". The other tools are registered with an empty list.
    std::vector<tools::PathArg> paths;
    if (name == "browser_upload") paths.push_back({"path", tools::PathUse::read});
    if (name == "browser_download") paths.push_back({"destination", tools::PathUse::write});
    // browser_tool_call builds a complete ToolReply itself, hence whole_reply;
    // connect_browser_call below returns bare Json and goes through value().
    registry.add({name, std::move(paths), tools::whole_reply(browser_tool_call)});
  }
  registry.add({"connect_browser", {}, tools::value(connect_browser_call)});
}

}  // namespace nivora::browser
