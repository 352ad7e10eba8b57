// The user's-browser back end: routing, the agent's tabs per chat and task, the action table and the
// end of a task.
#include "src/browser/user_browser.hpp"

#include "src/browser/bridge.hpp"
#include "src/browser/native_host_install.hpp"
#include "src/core/app.hpp"

namespace nivora::browser {

namespace {

// Turns an agent's browser actions into requests to an extension over a bridge, and keeps one
// session per chat with the task, its tabs and the current tab. A session starts when the reply to
// open or new_tab names a tab. From then on targets sends that task's other actions here, until an
// open without where "user" or a close drops it. user_browser_tool works on a copy of the session
// and writes changes back through UserBrowserState. The state's mutex is held only inside its own
// methods, so no bridge request runs under it.
constexpr std::chrono::seconds kRequestLimit{45};
// Only the wait action gets this longer limit; the other requests made here use the 45 seconds
// above.
constexpr std::chrono::seconds kWaitLimit{60};
// The answer of show and of the page actions when the session has no current tab; nothing is sent
// to the extension then.
constexpr std::string_view kNoTab = "Вкладка в браузере человека не открыта. Сначала browser_open с where=\"user\"";

// Two absent ids count as the same task, so a chat working without a task keeps its session; an
// absent id and a present one differ.
bool same_task(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

// A tab id as the extension writes it: a JSON integer (a fraction is none).
std::optional<std::int64_t> tab_id_of(const Json& value) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and a
  // large one would then be converted to a signed number without the range check.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A value that is no object, a missing key and a value that is no integer all give nullopt, so
// callers have one case to handle.
std::optional<std::int64_t> member_tab_id(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  return it == value.end() ? std::nullopt : tab_id_of(*it);
}

// Adds the mark that tells the caller which browser answered. A reply that is no object passes
// unchanged, since it cannot take a key.
Json mark_user_surface(Json value) {
  if (value.is_object()) value["surface"] = "user";
  return value;
}

// Goes by the extension's own "agent" flag in the list, not by the session's agent_tabs. Only a
// JSON true counts: a missing flag, null or the string "true" leaves the tab as the person's.
bool is_listed_agent_tab(const Json& list, std::int64_t tab) {
  if (!list.is_object() || !list.contains("tabs") || !list["tabs"].is_array()) return false;
  for (const auto& entry : list["tabs"]) {
    if (member_tab_id(entry, "tab_id") == tab && entry.is_object() && entry.value("agent", Json()) == Json(true))
      return true;
  }
  return false;
}

// A usable index decides alone: if no tab carries it, the result is none, even when url_contains
// is also given. A negative or non-integer index is passed over and url_contains is tried. With
// neither, nothing is picked.
std::optional<std::int64_t> pick_listed_tab(const Json& list, const Json& args) {
  if (!list.is_object() || !list.contains("tabs") || !list["tabs"].is_array()) return std::nullopt;
  const Json& tabs = list["tabs"];
  if (args.is_object() && args.contains("index")) {
    const Json& index = args["index"];
    if (index.is_number_unsigned() || (index.is_number_integer() && index.get<std::int64_t>() >= 0)) {
      for (const auto& entry : tabs) {
        // The index is compared with the entry's own "index" member, not with its place in the
        // array, so the order of the list does not matter.
        if (entry.is_object() && entry.contains("index") && tab_id_of(entry["index"]) == index.get<std::int64_t>()) {
          return member_tab_id(entry, "tab_id");
        }
      }
      return std::nullopt;
    }
  }
  if (args.is_object() && args.contains("url_contains") && args["url_contains"].is_string()) {
    const auto& needle = args["url_contains"].get_ref<const std::string&>();
    for (const auto& entry : tabs) {
      // The first tab whose URL contains the text wins, with case taken into account. Entries
      // without a string URL are skipped.
      if (entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
          entry["url"].get_ref<const std::string&>().find(needle) != std::string::npos) {
        return member_tab_id(entry, "tab_id");
      }
    }
  }
  return std::nullopt;
}

// Builds the text for an action that has no branch in user_browser_tool. download and upload get
// advice of their own; any other name gets the general hint to read the page.
std::string refusal(std::string_view action) {
  std::string_view advice = "Прочитай страницу через browser_get_page или browser_extract";
  if (action == "download") {
    advice =
        "Возьми прямую ссылку через browser_extract (mode=attribute, attribute=href) и открой её через open_url — файл "
        "ляжет в «Загрузки» человека";
  } else if (action == "upload") {
    advice =
        "Файл здесь выбирает человек: покажи ему вкладку (browser_show) и скажи, какой файл выбрать. Сайт без входа — "
        "загрузи во встроенном браузере (browser_open без where)";
  }
  return "В браузере человека пока нельзя: browser_" + std::string(action) + ". " + std::string(advice);
}

// These actions go to the extension under their own names, so a name added here must be one that
// the extension knows.
bool is_pass_through(std::string_view action) {
  static constexpr std::string_view kActions[] = {"click",  "hover", "type",    "press_key", "select",   "scroll",
                                                  "reload", "back",  "forward", "extract",   "get_page", "wait"};
  for (const auto name : kActions) {
    if (name == action) return true;
  }
  return false;
}

}  // namespace

// Not a pure test: an open meant for elsewhere also drops the chat's session, so the calls after
// it stop coming here. Its tabs are forgotten, not closed.
bool UserBrowserState::targets(const std::string& chat_id, const std::optional<std::string>& task_id,
                               const std::string& action, const Json& args) {
  std::lock_guard lock(mutex_);
  if (action == "open") {
    // An open for the user's browser is routed here before any session exists; the session is made
    // later, once the extension has named the tab.
    if (args.is_object() && args.value("where", Json()) == Json("user")) return true;
    sessions_.erase(chat_id);
    return false;
  }
  // Every other action, new_tab included, follows the session, and only for the task that owns it.
  // A session left by task A does not draw in the calls of task B.
  auto it = sessions_.find(chat_id);
  return it != sessions_.end() && same_task(it->second.task_id, task_id);
}

// Returns a copy, so the caller can read it without the lock, but it does not see later changes to
// the state.
std::optional<UserBrowserSession> UserBrowserState::session_for_task(const std::string& chat_id,
                                                                     const std::optional<std::string>& task_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(chat_id);
  if (it == sessions_.end() || !same_task(it->second.task_id, task_id)) return std::nullopt;
  return it->second;
}

void UserBrowserState::register_agent_tab(const std::string& chat_id, const std::optional<std::string>& task_id,
                                          std::int64_t tab) {
  std::lock_guard lock(mutex_);
  // operator[] makes an empty session for a new chat. Its task id is absent, so a call with a task
  // id takes the branch below, which only fills in the id.
  auto& session = sessions_[chat_id];
  if (!same_task(session.task_id, task_id)) {
    // Another task's tabs are forgotten, not closed.
    session.task_id = task_id;
    session.agent_tabs.clear();
    session.current_tab.reset();
  }
  session.current_tab = tab;
  // The tab may be known already, as when open reuses the current one. The check keeps agent_tabs
  // free of repeats and in opening order.
  if (std::find(session.agent_tabs.begin(), session.agent_tabs.end(), tab) == session.agent_tabs.end()) {
    session.agent_tabs.push_back(tab);
  }
}

// Hands the session over to the caller, who still needs its tab list to close the tabs. It does
// not look at the task.
std::optional<UserBrowserSession> UserBrowserState::remove_session(const std::string& chat_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(chat_id);
  if (it == sessions_.end()) return std::nullopt;
  UserBrowserSession session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

// Changes only which tab is current and adds nothing to agent_tabs, so switching to a person's tab
// does not put it among those to be closed.
void UserBrowserState::set_current_tab(const std::string& chat_id, std::int64_t tab) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(chat_id); it != sessions_.end()) it->second.current_tab = tab;
}

void UserBrowserState::forget_agent_tab(const std::string& chat_id, std::int64_t tab) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(chat_id);
  if (it == sessions_.end()) return;
  auto& tabs = it->second.agent_tabs;
  tabs.erase(std::remove(tabs.begin(), tabs.end(), tab), tabs.end());
  if (it->second.current_tab == tab) {
    // The newest remaining agent tab takes over. With tabs 3, 5, 8 and 8 current, forgetting 8
    // makes 5 current; forgetting 3 instead leaves 8 current.
    it->second.current_tab = tabs.empty() ? std::nullopt : std::optional<std::int64_t>(tabs.back());
  }
}

std::expected<Json, base::Failure> user_browser_tool(const UserBrowserBridge& bridge, UserBrowserState& state,
                                                     const std::string& chat_id,
                                                     const std::optional<std::string>& task_id,
                                                     const std::string& action, const Json& args) {
  const auto session = state.session_for_task(chat_id, task_id);
  // The current tab as a flag and a number: GCC 12 cannot follow an optional copied into JSON here.
  const bool has_tab = session && session->current_tab.has_value();
  const std::int64_t current_tab = has_tab ? *session->current_tab : 0;
  const auto request = [&](const std::string& name, const Json& arguments, std::chrono::seconds limit = kRequestLimit) {
    return bridge.request(name, arguments, limit);
  };

  if (action == "open" || action == "new_tab") {
    // The type is checked before get_ref, which throws on a value that is no string. A URL made
    // only of whitespace is refused like a missing one.
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string() ||
        args["url"].get_ref<const std::string&>().find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      return std::unexpected(base::bad_arguments("Нужен аргумент url"));
    }
    // open passes the current tab's id along; new_tab, or an open with no current tab, passes
    // null.
    const Json tab = action == "open" && has_tab ? Json(current_tab) : Json();
    auto reply = request("open_agent_tab", Json{{"url", args["url"]}, {"tab_id", tab}});
    if (!reply) return reply;
    const auto opened = member_tab_id(*reply, "tab_id");
    if (!opened) return std::unexpected(std::string("Расширение не назвало вкладку"));
    // The id in the reply is registered, not the one sent, since the two may differ. A failed
    // request has returned by now and left the session as it was.
    state.register_agent_tab(chat_id, task_id, *opened);
    return mark_user_surface(std::move(*reply));
  }
  if (action == "show") {
    if (!has_tab) return std::unexpected(std::string(kNoTab));
    auto reply = request("show_tab", Json{{"tab_id", current_tab}});
    if (!reply) return reply;
    return mark_user_surface(std::move(*reply));
  }
  if (action == "close") {
    // The session goes before the request is sent, so it stays gone even if the request fails.
    // With no session there is nothing to close, and the answer is still a success.
    auto removed = state.remove_session(chat_id);
    if (!removed) return Json{{"closed", true}, {"surface", "user"}};
    auto reply = request("close_tabs", Json{{"tab_ids", removed->agent_tabs}});
    if (!reply) return reply;
    return mark_user_surface(std::move(*reply));
  }
  if (action == "status") {
    // Answers from the bridge's status without asking the extension, so it works while
    // disconnected. Values that are not known become null, and all four keys are present.
    const Json status = bridge.status ? bridge.status() : Json::object();
    Json reply = Json::object();
    reply["surface"] = "user";
    reply["connected"] = status.is_object() && status.contains("connected") ? status["connected"] : Json();
    const Json extension = status.is_object() && status.contains("extension") ? status["extension"] : Json();
    reply["browser"] = extension.is_object() && extension.contains("browser") ? extension["browser"] : Json();
    reply["tab_id"] = has_tab ? Json(current_tab) : Json();
    return reply;
  }
  if (action == "list_tabs") {
    auto reply = request("list_tabs", Json::object());
    if (!reply) return reply;
    return mark_user_surface(std::move(*reply));
  }
  if (action == "close_tab") {
    auto list = request("list_tabs", Json::object());
    if (!list) return list;
    // With an index the tab is looked up in the fresh list; without one the current tab is meant.
    const auto tab = args.is_object() && args.contains("index")
                         ? pick_listed_tab(*list, args)
                         : (has_tab ? std::optional<std::int64_t>(current_tab) : std::nullopt);
    if (!tab) return std::unexpected(base::not_found("Вкладка не найдена"));
    // Applies to the current tab too, because switch_tab may have made a person's tab current.
    if (!is_listed_agent_tab(*list, *tab))
      return std::unexpected(base::refused("Это вкладка человека — её я не закрываю"));
    auto reply = request("close_tabs", Json{{"tab_ids", Json::array({*tab})}});
    if (!reply) return reply;
    // Only after a successful close; on failure the tab stays in the session and can be closed
    // again later.
    state.forget_agent_tab(chat_id, *tab);
    return mark_user_surface(std::move(*reply));
  }
  if (action == "switch_tab") {
    auto list = request("list_tabs", Json::object());
    if (!list) return list;
    const auto tab = pick_listed_tab(*list, args);
    if (!tab) return std::unexpected(base::not_found("Вкладка не найдена"));
    // Set before the page is read, so the switch holds even if get_page fails, and the next action
    // goes to the new tab.
    state.set_current_tab(chat_id, *tab);
    auto reply = request("get_page", Json{{"tab_id", *tab}, {"max_elements", 40}});
    if (!reply) return reply;
    return mark_user_surface(std::move(*reply));
  }
  const bool cookies = action == "get_cookies_metadata";
  if (is_pass_through(action) || cookies) {
    if (!has_tab) return std::unexpected(std::string(kNoTab));
    Json arguments = args.is_object() ? args : Json::object();
    // Written last, over any tab_id in the caller's arguments, so page actions work on the
    // session's current tab and no other.
    arguments["tab_id"] = current_tab;
    auto reply =
        request(cookies ? "cookies_metadata" : action, arguments, action == "wait" ? kWaitLimit : kRequestLimit);
    if (!reply) return reply;
    return mark_user_surface(std::move(*reply));
  }
  return std::unexpected(base::refused(refusal(action)));
}

std::optional<std::int64_t> close_user_tabs(const UserBrowserBridge& bridge, UserBrowserState& state,
                                            const std::string& chat_id, const std::optional<std::string>& task_id) {
  // The task is compared first, so the late end of an old task does not remove the session of a
  // newer one in the same chat.
  const auto session = state.session_for_task(chat_id, task_id);
  if (!session) return std::nullopt;
  (void)state.remove_session(chat_id);
  std::vector<std::int64_t> tabs;
  for (const auto tab : session->agent_tabs) {
    // With tabs 3, 5, 8 and 5 current, 3 and 8 are closed and 5 is returned. With no current tab
    // the comparison holds for each tab, so all are closed.
    if (tab != session->current_tab) tabs.push_back(tab);
  }
  // The result is dropped on purpose: the end of a task does not fail because tabs could not be
  // closed.
  if (!tabs.empty()) (void)bridge.request("close_tabs", Json{{"tab_ids", tabs}}, kRequestLimit);
  return session->current_tab;
}

UserBrowserBridge user_browser_bridge_of(std::shared_ptr<BridgeState> bridge) {
  UserBrowserBridge calls;
  // Both functions hold the shared pointer, so the bridge lives as long as any copy of the
  // returned struct.
  calls.request = [bridge](const std::string& action, const Json& args, std::chrono::seconds limit) {
    return bridge->request(action, args, limit);
  };
  calls.status = [bridge] { return bridge_status_report(*bridge); };
  return calls;
}

std::shared_ptr<UserBrowserState> register_user_browser(App& app, std::shared_ptr<BridgeState> bridge) {
  auto state = std::make_shared<UserBrowserState>();
  app.states().manage(state);
  app.commands().set_body("user_browser_finish",
                          [state, bridge](const CommandArgs& args, const CommandContext&) -> CommandReply {
                            // Replies with the id of the tab left open, or null when the task has
                            // no session here or no current tab.
                            const auto left = close_user_tabs(user_browser_bridge_of(bridge), *state,
                                                              args.string("chatId"), args.optional_string("taskId"));
                            return left ? Json(*left) : Json();
                          });
  return state;
}

}  // namespace nivora::browser
