// The in-app browser over fake views: addresses, sessions and their views, the visibility policy,
// the panel operations and the tool actions (page functions answered by the test).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "src/browser/address.hpp"
#include "src/browser/webview_browser.hpp"
#include "src/browser/webview_tools.hpp"
#include "src/platform/fake/fake_browser_views.hpp"

namespace nivora::browser {
namespace {

namespace fs = std::filesystem;

// A folder of this test's own: runs of the suite side by side must not share one.
fs::path own_temp_folder(const std::string& tag) {
  // mkdtemp rewrites the X's inside the string itself, so the pattern must be writable and holds
  // the real name afterwards. Failure gives an empty path, which callers must check before
  // building paths on it.
  std::string pattern = (fs::temp_directory_path() / ("nivora-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

TEST(BrowserAddress, AcceptsAndRefusesAsTheBrowserWould) {
  const fs::path folder = own_temp_folder("address-test");
  ASSERT_FALSE(folder.empty());
  std::ofstream(folder / "page.html") << "<p>x</p>";
  const std::string page = "file://" + (folder / "page.html").string();
  struct Case {
    std::string address;
    bool allow_blank;
    std::string result;  // the URL given to the view, or the message
  };
  // Accepted addresses come back normalised: scheme and host in lower case, a space in the path as
  // %20, a Cyrillic host in its xn-- form, and the default port 443 dropped. about:blank passes
  // only when allowed and only in exactly that form.
  const Case cases[] = {
      {"HTTPS://Example.COM/a b", false, "https://example.com/a%20b"},
      {"http://127.0.0.1:8080/x?q=1#y", false, "http://127.0.0.1:8080/x?q=1#y"},
      {"http://пример.рф/", false, "http://xn--e1afmkfd.xn--p1ai/"},
      {"https://example.com:443/", false, "https://example.com/"},
      {"example.com", false, "Некорректный адрес example.com: relative URL without a base"},
      {"http://exa mple.com/", false, "Некорректный адрес http://exa mple.com/: invalid domain character"},
      {"http://example.com:99999/", false, "Некорректный адрес http://example.com:99999/: port number out of range"},
      {"ftp://example.com/", false, std::string(kUnsupportedScheme)},
      {"nivora-app://localhost/index.html", false, std::string(kUnsupportedScheme)},
      {"nivora://oauth/callback", false, std::string(kUnsupportedScheme)},
      {"javascript:alert(1)", false, std::string(kUnsupportedScheme)},
      {"about:blank", false, std::string(kUnsupportedScheme)},
      {"about:blank", true, "about:blank"},
      {"about:blank#x", true, std::string(kUnsupportedScheme)},
      {"about:config", true, std::string(kUnsupportedScheme)},
      // Local files are shut, existing or not.
      {page, false, std::string(kUnsupportedScheme)},
      {"FILE:///etc/passwd", false, std::string(kUnsupportedScheme)},
      {"file://server/share/page.html", false, std::string(kUnsupportedScheme)},
  };
  for (const auto& c : cases) {
    auto checked = check_browser_address(c.address, c.allow_blank);
    // The URL and the error text are folded into one string, so a case that wrongly succeeds shows
    // up as a mismatch too.
    EXPECT_EQ(checked ? *checked : checked.error(), c.result) << c.address;
  }
  fs::remove_all(folder);
}

TEST(BrowserAddress, LabelOfEveryChatHas38Characters) {
  for (const std::string& chat : std::vector<std::string>{"", "default", "Чат / с пробелами", std::string(1000, 'x')}) {
    const auto label = agent_browser_label(chat);
    // The prefix takes 14 characters, which leaves 24 for the part made from the chat, be its name
    // empty or 1000 characters long.
    EXPECT_EQ(label.size(), 38u) << chat;
    EXPECT_TRUE(label.starts_with("agent-browser-"));
  }
  EXPECT_NE(agent_browser_label("a"), agent_browser_label("b"));
  // The same chat must give the same label each time, since the tests and the fixture find a
  // chat's view by computing it again.
  EXPECT_EQ(agent_browser_label("a"), agent_browser_label("a"));
}

// The page functions as a page would answer them: name → reply (a JSON text), given the argument.
using PageFunction = std::function<std::string(const Json& argument)>;

// The browser state runs here without a real web view or event loop. Fake views record what is
// asked of them, UI work runs at once on the calling thread, scripts are answered by `answer`, and
// pauses only move a clock. Page loads happen when a test fires them, so a tool that waits for one
// needs another thread to fire it.
class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebviewHost host;
    host.views = [this] { return views.get(); };
    // The work is done before the call returns, so a test can check its effects on the next line.
    host.post_to_ui = [](std::function<void()> work) {
      work();
      return true;
    };
    host.on_ui_thread = [] { return true; };
    host.main_window_exists = [this] { return main_window; };
    host.main_window_visible = [this]() -> std::optional<bool> { return main_visible; };
    host.show_main_window = [this] { ++main_shown; };
    // The page loads a test fires and the tools it runs on threads of their own reach these from
    // several threads at once.
    host.emit_panel_state = [this](const Json& state_json) {
      std::lock_guard lock(fixture_mutex);
      events.push_back(state_json);
    };
    WebviewTiming timing;
    // These two limits are spent in real time, unlike the pauses below, so they are kept short.
    timing.load_wait = std::chrono::milliseconds(150);
    timing.script_wait = std::chrono::milliseconds(150);
    // Time as the browser state sees it: it moves only when a pause is recorded or a test adds to
    // `clock`.
    timing.now = [this] {
      std::lock_guard lock(fixture_mutex);
      return clock;
    };
    // Nothing sleeps: the duration is noted in milliseconds and added to the clock, so a wait of
    // 45 seconds ends at once and can be measured exactly.
    timing.sleep = [this](std::chrono::milliseconds duration) {
      std::lock_guard lock(fixture_mutex);
      sleeps.push_back(duration.count());
      clock += duration;
    };
    state = std::make_unique<WebviewBrowserState>(std::move(host), std::move(timing));
    views->set_evaluator([this](const std::string&,
                                const std::string& script) -> std::optional<std::expected<std::string, std::string>> {
      return answer(script);
    });
    // The requested count is echoed as `max`, which shows a test how many elements a tool asked
    // for.
    functions["pageRead"] = [](const Json& argument) {
      return Json{{"url", "http://site/"}, {"title", "T"}, {"max", argument["max_elements"]}}.dump();
    };
  }

  // Unwraps the tools' wrapper and answers "typeof window.__ra" and the page functions.
  std::optional<std::expected<std::string, std::string>> answer(const std::string& script) {
    // The tools send their expression inside a try block. What lies between this prefix and the
    // catch is the bare expression, such as `typeof window.__ra`. A change to the wrapper's text
    // has to be made here as well.
    const std::string prefix = "(() => { try { return ";
    const auto end = script.find("; } catch");
    const std::string expression = script.substr(prefix.size(), end - prefix.size());
    // Replies are JSON texts, so the quotes are part of the value.
    if (expression == "typeof window.__ra") return library_present ? "\"object\"" : "\"undefined\"";
    if (expression.starts_with("window.__ra.")) {
      const auto open = expression.find('(');
      // `window.__ra.` is 12 characters long. In `window.__ra.pageRead({"max_elements":40})` the
      // bracket is at 20, so the name is the 8 characters from 12 on.
      const std::string name = expression.substr(12, open - 12);
      // Drops the opening and the closing bracket: 41 characters with the bracket at 20 leave 41 -
      // 20 - 2 = 19, which is `{"max_elements":40}`.
      const Json argument = Json::parse(expression.substr(open + 1, expression.size() - open - 2));
      {
        // Held only for the note: the page function is called unlocked, as it may take its time or
        // use something that needs this mutex, which cannot be locked twice by one thread.
        std::lock_guard lock(fixture_mutex);
        calls.push_back(name);
      }
      // A page function the test did not define is a script error, not an empty answer.
      if (!functions.contains(name))
        return std::expected<std::string, std::string>(std::unexpected(std::string("no such function")));
      return functions[name](argument);
    }
    {
      std::lock_guard lock(fixture_mutex);
      scripts.push_back(expression);
    }
    return "\"ok\"";
  }

  std::string label(const std::string& chat = "chat") { return agent_browser_label(chat); }
  Visibility visibility(const std::string& chat = "chat") {
    // The chat must have a session already: session_get gives null for one without, and the next
    // line dereferences it.
    auto session = state->session_get(chat);
    std::lock_guard lock(session->visibility_mutex);
    return session->visibility;
  }
  // Opens the chat's view as the agent would and lets its first page finish.
  void open_loaded(const std::string& chat = "chat") {
    ASSERT_TRUE(webview_browser_open(*state, chat, "http://site/", false, true).has_value());
    // Without this the session would still count as loading, and tools that wait for the page
    // would run into the load limit.
    views->fire_load(label(chat), true, "http://site/");
  }
  // Blocks until the action is over, so a test that has to fire a load meanwhile calls it through
  // std::async.
  std::expected<Json, base::Failure> tool(const std::string& action, Json args = Json::object()) {
    return webview_browser_tool(*state, "chat", action, args, true);
  }

  void TearDown() override {
    // A std::thread destroyed while joinable ends the program, and these threads use the views, so
    // they are joined before any member goes.
    for (auto& loader : loaders) loader.join();
  }

  // Declared before `state` and so destroyed after it: the host hands out a bare pointer to this
  // object.
  std::shared_ptr<platform::FakeBrowserViews> views = std::make_shared<platform::FakeBrowserViews>();
  std::unique_ptr<WebviewBrowserState> state;
  std::vector<std::thread> loaders;  // page loads the test fires from threads of their own
  std::mutex fixture_mutex;          // guards what the host and timing hooks write
  bool main_window = true;
  // Optional because the host's answer is: nullopt stands for a visibility that cannot be told.
  std::optional<bool> main_visible = true;
  int main_shown = 0;
  std::vector<Json> events;
  Clock::time_point clock = Clock::now();
  std::vector<long> sleeps;
  // Decides the reply to the tools' check for the page library: false makes it look as if the page
  // script never ran.
  bool library_present = true;
  std::map<std::string, PageFunction> functions;
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
};

TEST_F(WebviewTest, TheAgentsFirstOpenMakesOneParkedViewAndLaterOpensNavigateIt) {
  ASSERT_TRUE(webview_browser_open(*state, "chat", "http://site/", false, true).has_value());
  auto view = views->view(label());
  ASSERT_TRUE(view.has_value());
  // Parked means kept visible but far off the screen, at the default size of 720 by 800 while no
  // panel has been placed.
  EXPECT_EQ(view->rect.x, -10000);
  EXPECT_EQ(view->rect.width, 720);
  EXPECT_EQ(view->rect.height, 800);
  // The page library travels with the view's creation, so the tools find it on pages without
  // injecting it themselves.
  EXPECT_NE(view->spec.page_script.find("window.__ra = { pageRead, pageClick"), std::string::npos);
  EXPECT_EQ(visibility(), Visibility::parked);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["exists"], true);

  views->fire_load(label(), false, "http://site/");
  // The address reported at the end of the load replaces the one asked for, as after a redirect.
  views->fire_load(label(), true, "http://site/final");
  EXPECT_EQ(events.back()["loaded"], true);
  EXPECT_EQ(events.back()["url"], "http://site/final");

  events.clear();
  ASSERT_TRUE(webview_browser_open(*state, "chat", "http://other/", false, true).has_value());
  const auto ops = views->operations();
  // Just one creation among all operations: the second open reused the view.
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const std::string& op) { return op.starts_with("create"); }), 1);
  EXPECT_EQ(ops.back(), "navigate " + label() + " http://other/");
  EXPECT_EQ(visibility(), Visibility::parked);
  ASSERT_EQ(events.size(), 1u);
  // The panel hears of the new address, not yet loaded, at the moment of navigation and before any
  // load event.
  EXPECT_EQ(events[0]["loaded"], false);
  EXPECT_EQ(events[0]["url"], "http://other/");
}

TEST_F(WebviewTest, ThePersonsOpenHidesTheNewViewUnlessTheAgentActed) {
  // The last argument is false for the person's own open. No agent is at work on the page, so the
  // new view is hidden and not parked.
  ASSERT_TRUE(webview_browser_open(*state, "chat", "about:blank", true, false).has_value());
  EXPECT_EQ(visibility(), Visibility::hidden);
  EXPECT_FALSE(views->view(label())->visible);
}

TEST_F(WebviewTest, AFailedNavigationLeavesAddressAndLoadAsTheyWere) {
  open_loaded();
  views->fail_navigate = true;
  auto failed = webview_browser_open(*state, "chat", "http://other/", false, true);
  EXPECT_EQ(failed.error(), "Не удалось перейти на http://other/: navigation refused");
  // The address and the loaded flag still describe the page that is on show, not the one that was
  // refused.
  const Json panel = browser_panel_state_of(*state, "chat");
  EXPECT_EQ(panel["url"], "http://site/");
  EXPECT_EQ(panel["loaded"], true);
}

TEST_F(WebviewTest, WithoutAMainWindowTheSessionStaysWithoutAView) {
  main_window = false;
  // Two different errors: here the chat has no session at all, while after the failed open below
  // it has one that lacks a view.
  EXPECT_EQ(show_browser_panel(*state, "chat").error(), "Браузерная сессия чата ещё не создана");
  EXPECT_EQ(webview_browser_open(*state, "chat", "http://site/", false, true).error(),
            "Главное окно приложения не найдено");
  const Json panel = browser_panel_state_of(*state, "chat");
  EXPECT_EQ(panel, (Json{{"chatId", "chat"}, {"exists", true}, {"open", false}, {"url", nullptr}, {"loaded", false}}));
  EXPECT_EQ(show_browser_panel(*state, "chat").error(), "Окно браузера чата не найдено");
  EXPECT_TRUE(events.empty());
}

TEST_F(WebviewTest, AViewTheShellCannotEmbedTakesItsSessionAlong) {
  views->fail_create = true;
  EXPECT_EQ(webview_browser_open(*state, "chat", "http://site/", false, true).error(),
            "Не удалось встроить браузер в приложение: no room for a view");
  // Unlike a missing main window, a failed creation removes the session, so the chat is as if it
  // had never been opened.
  EXPECT_EQ(state->session_get("chat"), nullptr);
}

TEST_F(WebviewTest, HidingParksWhileTheAgentIsActiveAndHidesAfterwards) {
  open_loaded();
  ASSERT_TRUE(show_browser_panel(*state, "chat").has_value());
  // Showing the panel marks it open; it is the bounds that put the view on the screen.
  ASSERT_TRUE(set_browser_panel_bounds(*state, "chat", {10, 20, 400, 300}).has_value());
  EXPECT_EQ(visibility(), Visibility::shown);
  // A shown view stays shown without force.
  ASSERT_TRUE(hide_browser_panel(*state, "chat", false).has_value());
  // Only the forced call below moves a view that is on the screen.
  EXPECT_EQ(visibility(), Visibility::shown);
  // With force, while the agent acted less than 120 s ago: parked at the last size.
  clock += std::chrono::seconds(119);
  ASSERT_TRUE(hide_browser_panel(*state, "chat", true).has_value());
  EXPECT_EQ(visibility(), Visibility::parked);
  EXPECT_EQ(views->view(label())->rect.x, -10000);
  // The parked view keeps the width of 400 it last had in the panel instead of going back to 720.
  EXPECT_EQ(views->view(label())->rect.width, 400);
  // Once the agent has been idle for 120 s the parked view is hidden.
  clock += std::chrono::seconds(1);
  // Applies the visibility policy again. 119 + 1 = 120 seconds have passed since the agent acted,
  // and the limit itself already counts as idle.
  run_on_main_for_chat(*state, "chat");
  EXPECT_EQ(visibility(), Visibility::hidden);
  EXPECT_FALSE(views->view(label())->visible);
  // A shell that cannot hide leaves the visibility as it was.
  ASSERT_TRUE(set_browser_panel_bounds(*state, "chat", {10, 20, 400, 300}).has_value());
  views->fail_view_operations = true;
  EXPECT_EQ(hide_browser_panel(*state, "chat", true).error(), "visibility refused");
  // The stored visibility changes only once the shell has done its part, so after a refusal it
  // still matches what is on the screen.
  EXPECT_EQ(visibility(), Visibility::shown);
}

TEST_F(WebviewTest, BoundsPlaceOnlyAnOpenPanelAndAnEmptyRectangleHidesIt) {
  open_loaded();
  events.clear();
  // Not open yet: nothing happens, nothing is stored.
  ASSERT_TRUE(set_browser_panel_bounds(*state, "chat", {0, 0, 500, 600}).has_value());
  // Bounds for a panel that is not open are accepted without an error, but the view stays parked
  // and the default size is kept.
  EXPECT_EQ(visibility(), Visibility::parked);
  EXPECT_EQ(state->panel_size().width, 720);
  ASSERT_TRUE(show_browser_panel(*state, "chat").has_value());
  ASSERT_TRUE(set_browser_panel_bounds(*state, "chat", {5, 6, 500, 600}).has_value());
  EXPECT_EQ(visibility(), Visibility::shown);
  EXPECT_EQ(views->view(label())->rect.x, 5);
  EXPECT_EQ(state->panel_size().height, 600);
  const std::size_t after_show = events.size();
  // An empty rectangle parks it (the agent is active), keeps `open` and the size, and sends nothing.
  ASSERT_TRUE(set_browser_panel_bounds(*state, "chat", {5, 6, 0, 600}).has_value());
  ASSERT_TRUE(set_browser_panel_bounds(*state, "chat", {5, 6, 500, 0.5}).has_value());
  // Both rectangles count as empty: one has no width, the other a height of only half a pixel.
  EXPECT_EQ(visibility(), Visibility::parked);
  EXPECT_EQ(browser_panel_state_of(*state, "chat")["open"], true);
  // Still 500 by 600: an empty rectangle must not become the size that parked and new views are
  // given.
  EXPECT_EQ(state->panel_size().width, 500);
  EXPECT_EQ(events.size(), after_show);
  // A new chat's view gets the last size.
  ASSERT_TRUE(webview_browser_open(*state, "other", "http://site/", false, true).has_value());
  // The panel size belongs to the whole state, not to one chat.
  EXPECT_EQ(views->view(label("other"))->rect.width, 500);
}

TEST_F(WebviewTest, ClosingAndDestroying) {
  // A chat never opened: close and bounds do nothing; destroy says the panel is gone.
  ASSERT_TRUE(close_browser_panel(*state, "never").has_value());
  ASSERT_TRUE(set_browser_panel_bounds(*state, "never", {0, 0, 10, 10}).has_value());
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(destroy_browser_panel(*state, "never").has_value());
  // Destroying reports the panel as gone even if it never was, while closing and placing stay
  // silent.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["exists"], false);

  open_loaded();
  ASSERT_TRUE(show_browser_panel(*state, "chat").has_value());
  ASSERT_TRUE(close_browser_panel(*state, "chat").has_value());
  // Closing only clears `open`; the view and the session last until the destroy below.
  EXPECT_EQ(browser_panel_state_of(*state, "chat")["open"], false);
  ASSERT_TRUE(destroy_browser_panel(*state, "chat").has_value());
  EXPECT_FALSE(views->exists(label()));
  EXPECT_EQ(browser_panel_state_of(*state, "chat")["exists"], false);
}

TEST_F(WebviewTest, BoundsComeAsAnObjectOrFourNumbers) {
  // Whole and fractional numbers may be mixed; both are read as floating point.
  EXPECT_EQ(read_panel_bounds(Json{{"x", 1}, {"y", 2}, {"width", 3.5}, {"height", 4}})->width, 3.5);
  EXPECT_EQ(read_panel_bounds(Json::array({1, 2, 3, 4}))->height, 4);
  EXPECT_EQ(read_panel_bounds(Json::array({1, 2, 3})).error(),
            "invalid length 3, expected struct BrowserPanelBounds with 4 elements");
  // No field has a default, and a number written as a string is refused rather than converted.
  EXPECT_EQ(read_panel_bounds(Json{{"x", 1}, {"y", 2}, {"width", 3}}).error(), "missing field `height`");
  EXPECT_EQ(read_panel_bounds(Json{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}).error(),
            "invalid type: string, expected f64");
}

TEST_F(WebviewTest, ALoadThatNeverFinishesEndsTheWaitWithoutAnError) {
  ASSERT_TRUE(webview_browser_open(*state, "chat", "http://site/", false, true).has_value());
  // Measured on the real clock, since the fixture's stands still while the load limit runs out.
  const auto started = std::chrono::steady_clock::now();
  wait_until_loaded(*state, *state->session_get("chat"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  EXPECT_EQ(browser_panel_state_of(*state, "chat")["loaded"], false);
}

TEST_F(WebviewTest, StatusAndActionsBeforeAnyOpen) {
  EXPECT_EQ(*tool("status"),
            (Json{{"open", false}, {"shown_to_user", false}, {"last_url", nullptr}, {"engine", "WebKitGTK"}}));
  // Status answers without a session, but an action on the page needs one.
  EXPECT_EQ(tool("click", {{"text", "x"}}).error(), kBrowserNotOpen);
  // A url that is not a string is treated as missing, not turned into text.
  EXPECT_EQ(tool("open", {{"url", 5}}).error(), "Нужен аргумент url");
}

TEST_F(WebviewTest, WhatThisBrowserCannotDoIsAnsweredWithAdvice) {
  open_loaded();
  // An action with no substitute gets the bare refusal; the ones below add what to use in its
  // place.
  EXPECT_EQ(tool("zoom").error(), "Встроенный браузер не поддерживает zoom");
  EXPECT_EQ(
      tool("screenshot").error(),
      "Встроенный браузер не поддерживает screenshot. Снимка страницы здесь нет: текст и элементы — browser_get_page, "
      "разметка и стили — browser_extract с mode=html. Посмотреть глазами — browser_show и спросить человека");
  EXPECT_EQ(tool("get_cookies_metadata").error(),
            "Встроенный браузер не поддерживает get_cookies_metadata. Сводки cookie здесь нет");
}

TEST_F(WebviewTest, OpenReadsThePageAndShowBringsTheWindowForward) {
  main_visible = false;
  views->on_settle = nullptr;
  // The page finishes loading as soon as it is asked for.
  functions["pageRead"] = [](const Json& argument) {
    return Json{{"url", "http://site/"}, {"n", argument["max_elements"]}}.dump();
  };
  // The open blocks until its page has loaded, so it runs on another thread while this one plays
  // the browser. The view has to exist before the load is fired at it.
  auto opened = std::async(std::launch::async, [&] { return tool("open", {{"url", "http://site/"}, {"show", true}}); });
  while (!views->exists(label())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  views->fire_load(label(), true, "http://site/");
  auto page = opened.get();
  ASSERT_TRUE(page.has_value()) << page.error();
  // An open asks for 40 elements when it reads the page, where a plain get_page asks for 60.
  EXPECT_EQ((*page)["n"], 40);
  EXPECT_EQ((*page)["shown_to_user"], true);
  // The main window reported itself as not visible, so `show` had to bring it up, and did so once.
  EXPECT_EQ(main_shown, 1);
}

TEST_F(WebviewTest, AnOpenWhosePageDidNotLoadFailsWithTheReasonAndTheNextGoodPageOpens) {
  auto failed = std::async(std::launch::async, [&] { return tool("open", {{"url", "http://127.0.0.1:9/x"}}); });
  while (!views->exists(label())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The failure ends the wait of the open, and its reason ends up in the error in brackets.
  views->fire_failure(label(), "http://127.0.0.1:9/x", "Could not connect: Connection refused");
  auto reply = failed.get();
  ASSERT_FALSE(reply.has_value()) << reply->dump();
  EXPECT_EQ(reply.error(),
            "Не удалось открыть http://127.0.0.1:9/x: страница не загрузилась (Could not connect: Connection refused)");
  // The view is there already, so its existence says nothing now; the loop waits for the second
  // address in its list before firing the load.
  auto good = std::async(std::launch::async, [&] { return tool("open", {{"url", "http://site/"}}); });
  while (views->view(label())->urls.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  views->fire_load(label(), false, "http://site/");
  views->fire_load(label(), true, "http://site/");
  auto page = good.get();
  ASSERT_TRUE(page.has_value()) << page.error();
  // The earlier failure must not stick to the session: a good load after it gives a normal page.
  EXPECT_EQ((*page)["url"], "http://site/");
}

TEST_F(WebviewTest, GetPageTakesOnlyANonNegativeIntegerCount) {
  open_loaded();
  // -5, 2.5 and the string "10" all fall back to the default of 60, while 0 is a valid count and
  // is passed on.
  for (const auto& [given, read] : std::vector<std::pair<Json, int>>{{-5, 60}, {2.5, 60}, {"10", 60}, {0, 0}, {7, 7}}) {
    EXPECT_EQ((*tool("get_page", {{"max_elements", given}}))["max"], read) << given;
  }
}

TEST_F(WebviewTest, ClickWaitsForWhatItStartedAndReadsThePage) {
  open_loaded();
  functions["pageClick"] = [](const Json&) { return R"({"matched_by":"text","url":"http://site/"})"; };
  // The click starts a navigation that finishes while the tool waits.
  views->on_settle = [this](const std::string& view_label) {
    // The start of the load is fired before the settling returns, so the tool already finds the
    // page loading. Its end comes 20 ms later, well within the 150 ms limit.
    views->fire_load(view_label, false, "http://site/next");
    loaders.emplace_back([this, view_label] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      views->fire_load(view_label, true, "http://site/next");
    });
  };
  auto clicked = tool("click", {{"text", "Далее"}});
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_EQ((*clicked)["clicked"]["matched_by"], "text");
  EXPECT_EQ((*clicked)["page"]["max"], 40);
  EXPECT_EQ(browser_panel_state_of(*state, "chat")["loaded"], true);
}

TEST_F(WebviewTest, OnlyEnterWithItsCapitalWaitsForAPageLoad) {
  open_loaded();
  functions["pagePressKey"] = [](const Json& argument) { return Json{{"pressed", argument["key"]}}.dump(); };
  views->clear_operations();
  ASSERT_TRUE(tool("press_key", {{"key", "enter"}}).has_value());
  // No settling for `enter`: the key's name is compared with its case, and only `Enter` counts as
  // able to start a page load.
  EXPECT_TRUE(
      std::ranges::none_of(views->operations(), [](const std::string& op) { return op.starts_with("settle"); }));
  ASSERT_TRUE(tool("press_key", {{"key", "Enter"}}).has_value());
  EXPECT_TRUE(std::ranges::any_of(views->operations(), [](const std::string& op) { return op.starts_with("settle"); }));
}

TEST_F(WebviewTest, ScrollingRepeatsAtMostThirtyTimesAndStopsWhenThePageStopsGrowing) {
  open_loaded();
  int steps = 0;
  // The height grows by 100 at each step, so growth never ends the loop and only the cap of 30
  // can.
  functions["pageScroll"] = [&](const Json&) { return Json{{"height_after", ++steps * 100}}.dump(); };
  ASSERT_TRUE(tool("scroll", {{"times", 100}}).has_value());
  EXPECT_EQ(steps, 30);
  EXPECT_EQ(sleeps.size(), 30u);
  functions["pageScroll"] = [](const Json&) { return R"({"height_after":900})"; };
  auto bottom = tool("scroll", {{"times", 5}, {"to", "bottom"}});
  // The first step gives 900 and the second gives 900 again, so it stops after 2 of the 5 allowed.
  EXPECT_EQ((*bottom)["stopped_growing_after"], 2);
  EXPECT_EQ((*bottom)["state"]["height_after"], 900);
  // Zero still scrolls, as the height can only come from the page function. The page's reply is
  // returned as it is, without the wrapper that repeated scrolling to the bottom adds.
  EXPECT_EQ(tool("scroll", {{"times", 0}}).value(), (Json{{"height_after", 900}}));
}

TEST_F(WebviewTest, WaitingKeepsItsLimitsAndExplainsWhatDidNotHappen) {
  open_loaded();
  int checks = 0;
  functions["pageWaitCheck"] = [&](const Json& argument) {
    ++checks;
    EXPECT_TRUE(argument.contains("wait_id"));
    return R"({"done":false,"url":"http://site/","waiting_for":"текст «да»: на странице нет","hint":"Подсказка."})";
  };
  // Runs one wait with the check counter reset and gives the reply together with the time that
  // passed on the fixture's clock, where the pauses are added up.
  const auto waited = [&](Json args) {
    checks = 0;
    const auto before = clock;
    auto reply = tool("wait", std::move(args));
    return std::pair{std::move(reply), std::chrono::duration_cast<std::chrono::milliseconds>(clock - before).count()};
  };
  auto [capped, capped_ms] = waited({{"text", "да"}, {"timeout_ms", 60000}});
  // The asked 60000 ms are cut to 45000, and the message names the limit that was applied,
  // followed by the page's own explanation and hint.
  EXPECT_EQ(capped.error(), "Условие не наступило за 45000 мс: текст «да»: на странице нет. Подсказка.");
  EXPECT_EQ(capped_ms, 45000);
  auto [once, once_ms] = waited({{"text", "да"}, {"timeout_ms", -1}});
  // A negative limit becomes zero, and the condition is still checked once before giving up.
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(once_ms, 0);
  auto [text_limit, text_ms] = waited({{"text", "да"}, {"timeout_ms", "5000"}});
  // The limit is a string here, not a number, so it is ignored and the default of 10000 ms holds.
  EXPECT_EQ(text_ms, 10000);
  // Without a condition (white space is none) running out of time is done all the same.
  auto [settle, settle_ms] = waited({{"text", "   "}, {"timeout_ms", 300}});
  ASSERT_TRUE(settle.has_value());
  EXPECT_EQ(
      *settle,
      (Json{{"done", true}, {"settled", false}, {"waited_ms", 300}, {"url", "http://site/"}, {"note", "Подсказка."}}));
  // A page that never finished loading is never checked.
  mark_not_loaded(*state->session_get("chat"));
  auto [loading, loading_ms] = waited({{"text", "да"}, {"timeout_ms", 500}});
  // No check ran, so the message cannot say what the condition lacked and blames the loading
  // instead.
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(loading.error(),
            "Условие не наступило за 500 мс: страница всё это время загружалась. Перечитай её browser_get_page или жди "
            "дольше (timeout_ms до 45000)");
  (void)capped_ms, (void)text_limit, (void)once, (void)loading_ms, (void)settle_ms;
}

TEST_F(WebviewTest, ADoneCheckEndsTheWaitWithTheTimeWaited) {
  open_loaded();
  int checks = 0;
  functions["pageWaitCheck"] = [&](const Json&) {
    return ++checks < 3 ? std::string(R"({"done":false})") : std::string(R"({"done":true})");
  };
  auto done = tool("wait", {{"selector", "#late"}});
  // The third check succeeds, so two pauses lie before it: 500 ms together on the fixture's clock.
  EXPECT_EQ((*done)["waited_ms"], 500);
}

TEST_F(WebviewTest, PageFailuresReachTheModelAsTheirText) {
  open_loaded();
  functions["pageClick"] = [](const Json&) {
    // A page function reports a failure as an ordinary reply: `__error` becomes the text and
    // `__code` the kind. The braces in the text must come through untouched, so it must not be
    // used as a format string.
    return R"({"__error":"Элемент не найден по {}. iframe на странице: 0","__code":"not_found"})";
  };
  const auto missing = tool("click");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Элемент не найден по {}. iframe на странице: 0");
  EXPECT_EQ(missing.error().kind(), base::FailureKind::not_found);
  // The check for the library now answers "undefined", and the tool stops there with advice to
  // reopen the page.
  library_present = false;
  EXPECT_EQ(tool("get_page").error(), "Страничный слой не загрузился. Переоткройте страницу через browser_open");
  library_present = true;
  views->set_evaluator(
      [](const std::string&, const std::string&) -> std::optional<std::expected<std::string, std::string>> {
        // nullopt means the script is never answered, which differs from an error: the tool gives
        // up after its script limit and the failure is a timeout.
        return std::nullopt;
      });
  const auto silent = tool("get_page");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Окно браузера не ответило");
  EXPECT_EQ(silent.error().kind(), base::FailureKind::timeout);
}

TEST_F(WebviewTest, UploadsUpToEightMebibytes) {
  open_loaded();
  const fs::path folder = own_temp_folder("upload-test");
  ASSERT_FALSE(folder.empty());
  // Writes a file of exactly the given size and returns its path, so that both sides of the limit
  // can be tried.
  const auto file_of = [&](const char* name, std::size_t size) {
    std::ofstream(folder / name, std::ios::binary) << std::string(size, 'a');
    return (folder / name).string();
  };
  functions["pageUpload"] = [](const Json& argument) {
    return Json{{"name", argument["files"][0]["name"]},
                {"type", argument["files"][0]["type"]},
                {"size", argument["files"][0]["data"].get<std::string>().size()},
                {"path", argument.contains("path")}}
        .dump();
  };
  // A file of exactly the limit is accepted; one byte more, further down, is refused.
  const std::string exact = file_of("exact.pdf", kUploadLimitBytes);
  auto sent = tool("upload", {{"path", exact}, {"selector", "#f"}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ((*sent)["name"], "exact.pdf");
  EXPECT_EQ((*sent)["type"], "application/pdf");
  // The data reaches the page as base64, 4 characters for each 3 bytes begun: 4 bytes would give 4
  // * ((4 + 2) / 3) = 8 characters.
  EXPECT_EQ((*sent)["size"], 4 * ((kUploadLimitBytes + 2) / 3));
  // The local path stays on this side; the page gets the name, the type and the data.
  EXPECT_EQ((*sent)["path"], false);
  const std::string over = file_of("over.bin", kUploadLimitBytes + 1);
  EXPECT_TRUE(tool("upload", {{"path", over}}).error().starts_with("Файл больше 8 МБ"));
  // A folder and a missing file get messages of their own, and a path of white space counts as no
  // path.
  EXPECT_EQ(tool("upload", {{"path", folder.string()}}).error(), "Это не файл: " + folder.string());
  EXPECT_EQ(tool("upload", {{"path", (folder / "none").string()}}).error(),
            "Файл не найден: " + (folder / "none").string());
  EXPECT_EQ(tool("upload", {{"path", "  "}}).error(), "Нужен аргумент path — путь к файлу");
  fs::remove_all(folder);
}

TEST_F(WebviewTest, CloseForgetsTheAgentAndHidesTheParkedView) {
  open_loaded();
  EXPECT_EQ(*tool("close"), (Json{{"closed", true}}));
  // No time has passed on the clock, so the view would still be parked if the agent counted as
  // active; closing clears that at once.
  EXPECT_EQ(visibility(), Visibility::hidden);
  // Only the agent's use has ended: the view stays for the person and for later opens.
  EXPECT_TRUE(views->exists(label()));
}

}  // namespace
}  // namespace nivora::browser
