// The user's-browser back end over a scripted extension: routing, the agent's tabs, the action table
// and the end of a task.
#include <gtest/gtest.h>

#include "src/browser/user_browser.hpp"

namespace nivora::browser {
namespace {

// The extension is replaced by two lambdas: each request is recorded in `sent` and answered from
// `replies`, so a test scripts the answers first and then checks what went over the bridge.
class UserBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge.request = [this](const std::string& action, const Json& args,
                            std::chrono::seconds limit) -> std::expected<Json, std::string> {
      // The limit is recorded in seconds, which lets the tests check the time each action is
      // given.
      sent.push_back(Json{{"action", action}, {"args", args}, {"limit", limit.count()}});
      // The key is the action name the extension hears, which can differ from the tool's: `open`
      // arrives as open_agent_tab. A scripted reply stays in force until it is replaced; an action
      // without one gets an empty object.
      if (auto it = replies.find(action); it != replies.end()) return it->second;
      return Json::object();
    };
    bridge.status = [] {
      return Json{{"connected", true}, {"extension", {{"event", "hello"}, {"browser", "chromium"}}}};
    };
  }
  std::expected<Json, base::Failure> call(const std::string& action, Json args = Json::object(),
                                          std::optional<std::string> task = "t1") {
    return user_browser_tool(bridge, state, "chat", task, action, args);
  }
  // Opens a tab as the agent would; the extension names it `tab`.
  void open(std::int64_t tab, std::optional<std::string> task = "t1") {
    replies["open_agent_tab"] = Json{{"tab_id", tab}, {"url", "https://site/"}};
    // Routing is asked first, as `targets` does more than answer: an open with where=user puts the
    // task into the user's browser, and one with another `where` takes it out.
    ASSERT_TRUE(state.targets("chat", task, "open", Json{{"where", "user"}}));
    ASSERT_TRUE(call("open", Json{{"url", "https://site/"}, {"where", "user"}}, task).has_value());
  }
  void list(Json tabs) { replies["list_tabs"] = Json{{"tabs", std::move(tabs)}}; }

  UserBrowserBridge bridge;
  UserBrowserState state;
  std::vector<Json> sent;
  std::map<std::string, std::expected<Json, std::string>> replies;
};

TEST_F(UserBrowserTest, RoutingFollowsTheChatsTaskAndTheWhereOfOpen) {
  EXPECT_FALSE(state.targets("chat", "t1", "click", Json::object()));
  // Opening a new tab does not enter the mode by itself; only an open with where=user does.
  EXPECT_FALSE(state.targets("chat", "t1", "new_tab", Json{{"url", "https://x/"}}));
  open(5);
  EXPECT_TRUE(state.targets("chat", "t1", "click", Json::object()));
  // Another task of the same chat goes elsewhere until it opens a tab itself.
  EXPECT_FALSE(state.targets("chat", "t2", "click", Json::object()));
  // A call without a task is not taken for the task that opened the tab.
  EXPECT_FALSE(state.targets("chat", std::nullopt, "click", Json::object()));
  // An open without where=user leaves the mode; no tab is closed.
  sent.clear();
  // The question alone ends the session, before any tool call is made.
  EXPECT_FALSE(state.targets("chat", "t1", "open", Json{{"where", "builtin"}}));
  EXPECT_FALSE(state.targets("chat", "t1", "click", Json::object()));
  EXPECT_TRUE(sent.empty());
}

TEST_F(UserBrowserTest, OpensTabsAndPassesPageActionsToTheCurrentOne) {
  open(5);
  // No tab is current on the first open, so null is sent; the second open sends 5, the tab that
  // was current until the reply named 7.
  EXPECT_EQ(sent.back()["args"], (Json{{"tab_id", nullptr}, {"url", "https://site/"}}));
  open(7);
  EXPECT_EQ(sent.back()["args"]["tab_id"], 5);
  sent.clear();
  replies["get_page"] = Json{{"title", "T"}};
  // The caller's tab_id of 1 is overwritten with the current tab, 7, while max_elements goes
  // through unchecked, even as -5.
  EXPECT_EQ((*call("get_page", Json{{"tab_id", 1}, {"max_elements", -5}}))["surface"], "user");
  EXPECT_EQ(sent.back(),
            (Json{{"action", "get_page"}, {"args", {{"tab_id", 7}, {"max_elements", -5}}}, {"limit", 45}}));
  // Arguments that are not an object count as none, leaving just the tab_id. A wait gets 60
  // seconds where other actions get 45.
  ASSERT_TRUE(call("wait", Json("not an object")).has_value());
  EXPECT_EQ(sent.back(), (Json{{"action", "wait"}, {"args", {{"tab_id", 7}}}, {"limit", 60}}));
  ASSERT_TRUE(call("get_cookies_metadata").has_value());
  EXPECT_EQ(sent.back()["action"], "cookies_metadata");
  // A reply that is not an object passes without surface.
  replies["extract"] = Json::array({1, 2});
  EXPECT_EQ(*call("extract"), Json::array({1, 2}));
  // A tab id must be an integer: 2.5 is treated as if the extension had named no tab.
  replies["open_agent_tab"] = Json{{"tab_id", 2.5}};
  EXPECT_EQ(call("new_tab", Json{{"url", "https://x/"}}).error(), "Расширение не назвало вкладку");
  EXPECT_EQ(call("open", Json{{"url", "  "}}).error(), "Нужен аргумент url");
}

TEST_F(UserBrowserTest, WithoutATabPageActionsAskForOneFirst) {
  EXPECT_EQ(call("click").error(), "Вкладка в браузере человека не открыта. Сначала browser_open с where=\"user\"");
  EXPECT_EQ(call("show").error(), "Вкладка в браузере человека не открыта. Сначала browser_open с where=\"user\"");
  // The refusal comes before anything is sent to the extension.
  EXPECT_TRUE(sent.empty());
}

TEST_F(UserBrowserTest, WhatTheUsersBrowserCannotDoIsRefusedWithAdvice) {
  open(5);
  sent.clear();
  EXPECT_EQ(call("screenshot").error(),
            "В браузере человека пока нельзя: browser_screenshot. Прочитай страницу через browser_get_page или "
            "browser_extract");
  EXPECT_TRUE(call("upload").error().starts_with(
      "В браузере человека пока нельзя: browser_upload. Файл здесь выбирает человек"));
  EXPECT_TRUE(
      call("download").error().starts_with("В браузере человека пока нельзя: browser_download. Возьми прямую ссылку"));
  EXPECT_EQ(call("screenshot").error().kind(), base::FailureKind::refused);
  // These refusals are decided on this side even with a tab open; the extension hears nothing of
  // them.
  EXPECT_TRUE(sent.empty());
}

TEST_F(UserBrowserTest, ClosingATabOnlyClosesTheAgentsOwn) {
  open(5);
  open(7);
  // This list stays the same through the test and still names tab 7 after it is closed, so which
  // tab is current next has to come from the state's own record.
  list(Json::array({{{"tab_id", 1}, {"index", 0}, {"url", "https://mine/"}, {"agent", false}},
                    {{"tab_id", 5}, {"index", 1}, {"url", "https://site/a"}, {"agent", true}},
                    {{"tab_id", 7}, {"index", 2}, {"url", "https://site/b"}, {"agent", true}}}));
  // The `agent` flag in the list decides: tab 1 has it false, so closing is refused, while an
  // index missing from the list is not_found.
  EXPECT_EQ(call("close_tab", Json{{"index", 0}}).error(), "Это вкладка человека — её я не закрываю");
  EXPECT_EQ(call("close_tab", Json{{"index", 0}}).error().kind(), base::FailureKind::refused);
  EXPECT_EQ(call("close_tab", Json{{"index", 9}}).error(), "Вкладка не найдена");
  EXPECT_EQ(call("close_tab", Json{{"index", 9}}).error().kind(), base::FailureKind::not_found);
  // Without an index the current tab closes; the last agent tab left becomes current.
  ASSERT_TRUE(call("close_tab").has_value());
  EXPECT_EQ(sent.back()["args"], (Json{{"tab_ids", {7}}}));
  ASSERT_TRUE(call("close_tab").has_value());
  EXPECT_EQ(sent.back()["args"], (Json{{"tab_ids", {5}}}));
  // Both of the agent's tabs are closed, and the person's tab 1 does not become current in their
  // place.
  EXPECT_EQ(call("click").error(), "Вкладка в браузере человека не открыта. Сначала browser_open с where=\"user\"");
}

TEST_F(UserBrowserTest, SwitchingPicksByIndexElseByAddress) {
  open(5);
  list(Json::array({{{"tab_id", 1}, {"index", 0}, {"url", "https://mine/page"}, {"agent", false}},
                    {{"tab_id", 5}, {"index", 1}, {"url", "https://site/"}, {"agent", true}}}));
  // An index no tab has finds none, whatever url_contains says.
  EXPECT_EQ(call("switch_tab", Json{{"index", 4}, {"url_contains", "mine"}}).error(), "Вкладка не найдена");
  // A fractional or negative index falls back to url_contains.
  for (const Json& index : std::vector<Json>{Json(2.0), Json(-1)}) {
    // 2.0 is a floating-point number in JSON, so it is no index although a tab could be numbered
    // 2; the address then picks tab 1, and the switch ends by reading that page with 40 elements.
    ASSERT_TRUE(call("switch_tab", Json{{"index", index}, {"url_contains", "mine"}}).has_value());
    EXPECT_EQ(sent.back(),
              (Json{{"action", "get_page"}, {"args", {{"tab_id", 1}, {"max_elements", 40}}}, {"limit", 45}}));
  }
  // The person's tab is current now, but the task's end never closes it.
  EXPECT_EQ(close_user_tabs(bridge, state, "chat", "t1"), 1);
  EXPECT_EQ(sent.back(), (Json{{"action", "close_tabs"}, {"args", {{"tab_ids", {5}}}}, {"limit", 45}}));
}

TEST_F(UserBrowserTest, TheEndOfATaskClosesItsTabsButTheCurrentOne) {
  open(5);
  open(7);
  open(9);
  sent.clear();
  // A task with no session gives nullopt and sends nothing.
  EXPECT_EQ(close_user_tabs(bridge, state, "chat", "other"), std::nullopt);
  EXPECT_TRUE(sent.empty());
  // Of 5, 7 and 9 the last opened is current: it is returned and stays open, and the other two are
  // closed in one request.
  EXPECT_EQ(close_user_tabs(bridge, state, "chat", "t1"), 9);
  EXPECT_EQ(sent.back()["args"], (Json{{"tab_ids", {5, 7}}}));
  EXPECT_FALSE(state.targets("chat", "t1", "click", Json::object()));
}

TEST_F(UserBrowserTest, StatusAndClose) {
  // The browser's name is taken from the hello inside the bridge's status; without a session
  // tab_id is null, not absent.
  EXPECT_EQ(*call("status"),
            (Json{{"surface", "user"}, {"connected", true}, {"browser", "chromium"}, {"tab_id", nullptr}}));
  // With no session there is nothing to close, and the answer is still a success.
  EXPECT_EQ(*call("close"), (Json{{"closed", true}, {"surface", "user"}}));
  open(5);
  replies["close_tabs"] = Json{{"closed", {5}}};
  // With a session, `closed` carries what the extension replied instead of a plain true.
  EXPECT_EQ(*call("close"), (Json{{"closed", {5}}, {"surface", "user"}}));
  // A failed request after the session was removed leaves it removed.
  open(6);
  replies["close_tabs"] = std::unexpected(std::string("Браузер не ответил за 45 секунд"));
  // The extension's error is passed on, yet the session is gone: a later click is not routed to
  // the user's browser.
  EXPECT_EQ(call("close").error(), "Браузер не ответил за 45 секунд");
  EXPECT_FALSE(state.targets("chat", "t1", "click", Json::object()));
}

}  // namespace
}  // namespace nivora::browser
