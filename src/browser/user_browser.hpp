// The user's own browser as a back end of the browser tools: which calls go there, the tabs the agent
// opened per chat and task, each call turned into requests to our extension over the bridge, and the
// agent's tabs closed when the task ends.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/failure.hpp"
#include "src/core/command_table.hpp"

namespace nivora {
class App;
}

namespace nivora::browser {

class BridgeState;

struct UserBrowserSession {
  std::optional<std::int64_t> current_tab;
  std::vector<std::int64_t> agent_tabs;  // in opening order, no repeats
  std::optional<std::string> task_id;
};

// What the back end sends and reads: a request to the extension, and the bridge's status.
struct UserBrowserBridge {
  std::function<std::expected<Json, base::Failure>(const std::string& action, const Json& args,
                                                   std::chrono::seconds limit)>
      request;
  std::function<Json()> status;
};

class UserBrowserState {
 public:
  // The routing test: true sends the call here.
  bool targets(const std::string& chat_id, const std::optional<std::string>& task_id, const std::string& action,
               const Json& args);

  [[nodiscard]] std::optional<UserBrowserSession> session_for_task(const std::string& chat_id,
                                                                   const std::optional<std::string>& task_id);
  void register_agent_tab(const std::string& chat_id, const std::optional<std::string>& task_id, std::int64_t tab);
  std::optional<UserBrowserSession> remove_session(const std::string& chat_id);
  void set_current_tab(const std::string& chat_id, std::int64_t tab);
  void forget_agent_tab(const std::string& chat_id, std::int64_t tab);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, UserBrowserSession> sessions_;
};

// One action (the tool name without "browser_") in the user's browser.
std::expected<Json, base::Failure> user_browser_tool(const UserBrowserBridge& bridge, UserBrowserState& state,
                                                     const std::string& chat_id,
                                                     const std::optional<std::string>& task_id,
                                                     const std::string& action, const Json& args);

// The end of a task: the agent's tabs but the current one are closed; the tab left open, or none.
std::optional<std::int64_t> close_user_tabs(const UserBrowserBridge& bridge, UserBrowserState& state,
                                            const std::string& chat_id, const std::optional<std::string>& task_id);

// Registers UserBrowserState and the command user_browser_finish.
std::shared_ptr<UserBrowserState> register_user_browser(App& app, std::shared_ptr<BridgeState> bridge);
[[nodiscard]] UserBrowserBridge user_browser_bridge_of(std::shared_ptr<BridgeState> bridge);

}  // namespace nivora::browser
