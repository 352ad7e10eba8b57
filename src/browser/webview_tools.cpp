// The in-app browser's tool actions: the table of actions that work, the advice of those that do not,
// scrolling, waiting and uploads, all over the page-script library evaluated in the page's isolated world.
#include "src/browser/webview_tools.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/base64.hpp"
#include "src/browser/address.hpp"
#include "src/computer/arguments.hpp"
#include "src/conversations/phone_files.hpp"
#include "tools/panic.hpp"
#include "tools/tool_reply.hpp"

namespace nivora::browser {

namespace {

constexpr std::string_view kUnsupportedPrefix = "Встроенный браузер не поддерживает ";

// What this browser cannot do, with the way round it for the model.
std::optional<std::string_view> advice_for(std::string_view action) {
  // The table is static, so the string_view handed back stays valid after the function returns.
  // Names are compared exactly; an action missing from the table gives nullopt, and the caller
  // then passes empty advice.
  static constexpr std::pair<std::string_view, std::string_view> kAdvice[] = {
      {"drag", "Перетаскивания здесь нет: поищи на странице кнопку или поле, которые делают то же"},
      {"download",
       "Скачивания здесь нет: возьми прямую ссылку через browser_extract (mode=attribute, attribute=href) и открой её "
       "в "
       "браузере человека (open_url) — файл ляжет в его «Загрузки»"},
      {"new_tab", "Вкладка здесь одна: открой адрес через browser_open, к прежней странице вернёт browser_back"},
      {"list_tabs", "Вкладка здесь одна: где она сейчас — browser_get_page, другой адрес — browser_open"},
      {"close_tab", "Вкладка здесь одна: где она сейчас — browser_get_page, другой адрес — browser_open"},
      {"switch_tab", "Вкладка здесь одна: где она сейчас — browser_get_page, другой адрес — browser_open"},
      {"screenshot",
       "Снимка страницы здесь нет: текст и элементы — browser_get_page, разметка и стили — browser_extract с "
       "mode=html. "
       "Посмотреть глазами — browser_show и спросить человека"},
      {"get_network_summary",
       "Консоли и сетевых ошибок отсюда не видно: перечитай страницу browser_get_page — сообщение об ошибке обычно в "
       "её "
       "тексте"},
      {"get_cookies_metadata", "Сводки cookie здесь нет"},
  };
  for (const auto& [name, text] : kAdvice) {
    if (name == action) return text;
  }
  return std::nullopt;
}

std::string unsupported(std::string_view action, std::string_view advice) {
  // The sentence is joined first and trimmed afterwards. With empty advice it ends in ". ", so the
  // blanks have to go before the dots: for the action "pdf" the result ends in plain "pdf". Advice
  // that ends in a full stop loses it the same way.
  std::string text = std::string(kUnsupportedPrefix) + std::string(action) + ". " + std::string(advice);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// True only for an exact, case-sensitive string match. Arguments that are no object, a missing key
// and a value of another type all count as no match, so callers need no checks of their own.
bool string_is(const Json& args, const char* key, std::string_view value) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_string() && it->get<std::string>() == value;
}

// A string made only of ASCII whitespace counts as absent, which is how an empty path or wait
// condition is recognised.
bool has_filled_string(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  return text.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

void set_shown_to_user(WebviewBrowserState& state, const std::string& chat_id, WebviewBrowserSession& session,
                       bool shown) {
  {
    // The block ends the lock before the event goes out. std::mutex is not recursive, so building
    // the panel state with open_mutex still held could block this thread on itself.
    std::lock_guard lock(session.open_mutex);
    session.open = shown;
  }
  emit_browser_panel_state(state, chat_id);
}

// Returns a copy made under url_mutex, so the caller can use the address without holding the lock.
std::optional<std::string> session_url(WebviewBrowserSession& session) {
  std::lock_guard lock(session.url_mutex);
  return session.url;
}

// After an action that may navigate: the page's queued work runs first (a form submission is queued,
// a link's navigation is asked at once), so a navigation it starts has marked the page not loaded
// before the load wait looks.
void wait_for_page_after_action(WebviewBrowserState& state, const std::string& label, WebviewBrowserSession& session) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool settled = false;
  };
  // Shared ownership matters here: the wait below can give up before the page settles, and the
  // callback then still writes into a live slot.
  auto slot = std::make_shared<Slot>();
  auto asked = state.on_ui<std::monostate>(
      [label, slot](platform::BrowserViews& views) -> std::expected<std::monostate, std::string> {
        auto requested = views.settle(label, [slot] {
          std::lock_guard lock(slot->mutex);
          slot->settled = true;
          slot->done.notify_all();
        });
        if (!requested) return std::unexpected(requested.error());
        return std::monostate{};
      });
  // on_ui returns once the request is made, not once the page has settled, hence the second wait
  // on the slot. When the request fails, this wait is skipped and only the load wait remains.
  if (asked) {
    std::unique_lock lock(slot->mutex);
    // The result is ignored on purpose of flow: a page that does not settle within script_wait
    // still goes on to the load wait.
    slot->done.wait_for(lock, state.timing().script_wait, [&] { return slot->settled; });
  }
  wait_until_loaded(state, session);
}

std::expected<Json, base::Failure> read_page(WebviewBrowserState& state, const std::string& label,
                                             std::uint64_t max_elements) {
  return call_page_function(state, label, "pageRead", Json{{"max_elements", max_elements}});
}

// Repeats pageScroll with the same arguments and returns the last reply. With to=bottom it stops
// early, as soon as one step leaves the page height where the step before had it.
std::expected<Json, base::Failure> scroll(WebviewBrowserState& state, const std::string& label, const Json& args) {
  std::uint64_t times = 1;
  // The count is held between 1 and 30: 0 becomes 1 and 100 becomes 30. A missing count means one
  // step.
  if (auto given = computer::non_negative_integer(args, "times"))
    times = std::max<std::uint64_t>(1, std::min<std::uint64_t>(*given, 30));
  const bool to_bottom = string_is(args, "to", "bottom");
  Json previous;
  Json last;
  for (std::uint64_t step = 0; step < times; ++step) {
    auto reply = call_page_function(state, label, "pageScroll", args);
    if (!reply) return reply;
    // The first step has nothing to compare with. For heights 2000, 3000, 3000 the third reply
    // equals the second, and the answer says stopped_growing_after 3. A reply without height_after
    // counts as null, so two such replies in a row also end the loop.
    if (to_bottom && step >= 1) {
      const Json before = previous.is_object() && previous.contains("height_after") ? previous["height_after"] : Json();
      const Json now = reply->is_object() && reply->contains("height_after") ? (*reply)["height_after"] : Json();
      if (before == now) return Json{{"stopped_growing_after", step + 1}, {"state", *reply}};
    }
    previous = *reply;
    last = *reply;
    // The pause gives the page time to add content before the next height is measured; a single
    // scroll skips it.
    if (times > 1) state.sleep(state.timing().scroll_pause);
  }
  return last;
}

// Polls pageWaitCheck until it reports done or the limit passes. A timeout is a failure only when
// the caller named a condition; a bare wait for the page to settle ends in a normal reply with
// settled=false.
std::expected<Json, base::Failure> wait_condition(WebviewBrowserState& state, const std::string& label,
                                                  WebviewBrowserSession& session, const Json& args) {
  std::int64_t limit_ms = 10'000;
  if (args.is_object()) {
    if (auto it = args.find("timeout_ms"); it != args.end() && it->is_number()) {
      const double value = it->get<double>();
      // A timeout of 60000 becomes 45000 and -5 becomes 0. NaN, infinity and values that are no
      // number leave the default of 10000.
      if (std::isfinite(value))
        limit_ms = std::min<std::int64_t>(45'000, static_cast<std::int64_t>(std::max(0.0, value)));
    }
  }
  // Keys are added to this copy, so it must be an object even when the arguments were not one.
  Json check = args.is_object() ? args : Json::object();
  // Taken once per wait: every poll of this wait sends the same id, and another wait on the same
  // state gets a different one.
  check["wait_id"] = state.wait_counter.fetch_add(1);
  const auto& timing = state.timing();
  const auto start = timing.now();
  const auto deadline = start + std::chrono::milliseconds(limit_ms);
  std::optional<Json> last;
  for (;;) {
    bool loaded;
    {
      // The flag is copied and the lock released before the page is asked, because the page call
      // can block and the page-load handler shares this flag.
      std::lock_guard lock(session.loaded->mutex);
      loaded = session.loaded->loaded;
    }
    // While a page is loading the script is not called at all; the loop just sleeps and looks
    // again.
    if (loaded) {
      auto reply = call_page_function(state, label, "pageWaitCheck", check);
      if (!reply) return reply;
      // Only the JSON value true ends the wait; a string or a number in done does not.
      if (reply->is_object() && reply->contains("done") && (*reply)["done"] == Json(true)) {
        (*reply)["waited_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(timing.now() - start).count();
        return reply;
      }
      // The latest unfinished reply is kept for its hint, url and waiting_for, which go into the
      // answer after a timeout.
      last = std::move(*reply);
    }
    const auto now = timing.now();
    // The deadline is tested after the check, so a limit of 0 still gets one check on a loaded
    // page.
    if (now >= deadline) break;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The last sleep is cut to the time left: with a poll of 250 ms and 100 ms remaining it sleeps
    // 100 ms.
    state.sleep(std::min(timing.wait_poll, remaining));
  }
  // Naming one of these with a non-blank string makes the wait conditional; it decides below
  // between a failure and a settled=false reply.
  static constexpr const char* kConditions[] = {"selector", "text",        "role",    "name",
                                                "label",    "placeholder", "test_id", "url_contains"};
  bool condition = false;
  for (const char* key : kConditions) condition = condition || has_filled_string(args, key);
  // Reads a text field of the last reply and gives nullopt when there was no reply, it is no
  // object, or the field is no string.
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!last || !last->is_object()) return std::nullopt;
    auto it = last->find(key);
    if (it == last->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!condition) {
    Json reply = Json::object();
    reply["done"] = true;
    reply["settled"] = false;
    reply["waited_ms"] = limit_ms;
    const auto url = text_of("url");
    reply["url"] = url ? Json(*url) : Json();
    reply["note"] = text_of("hint").value_or("Страница всё ещё загружается.");
    return reply;
  }
  const std::string limit = std::to_string(limit_ms);
  // No reply was ever stored, which means the page was loading at every poll, so there is no hint
  // to quote.
  if (!last) {
    return std::unexpected(base::timed_out(
        "Условие не наступило за " + limit +
        " мс: страница всё это время загружалась. Перечитай её browser_get_page или жди дольше (timeout_ms до 45000)"));
  }
  // An empty hint leaves a trailing space after the full stop, which the loop below removes.
  std::string text = "Условие не наступило за " + limit + " мс: " + text_of("waiting_for").value_or("условие") + ". " +
                     text_of("hint").value_or("");
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
  return std::unexpected(base::timed_out(std::move(text)));
}

}  // namespace

// Checks the path from the cheapest test to the full read, then returns the arguments with path
// replaced by a files array holding the content itself.
std::expected<Json, base::Failure> read_upload_file(const Json& args) {
  if (!has_filled_string(args, "path"))
    return std::unexpected(base::bad_arguments("Нужен аргумент path — путь к файлу"));
  const std::string path = args["path"].get<std::string>();
  struct stat info {};
  // lstat does not follow symbolic links, so a link fails the regular-file test below even when
  // its target is a regular file. Directories and devices fail it too.
  if (::lstat(path.c_str(), &info) != 0)
    return std::unexpected(base::Failure("Файл не найден: " + path, base::failure_kind_for_errno(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(base::refused("Это не файл: " + path));
  // The size is checked before anything is read into memory. Exactly 8388608 bytes still passes;
  // one byte more is refused.
  if (static_cast<std::uintmax_t>(info.st_size) > kUploadLimitBytes) {
    return std::unexpected(base::too_large(
        "Файл больше " + std::to_string(kUploadLimitBytes / (1024 * 1024)) +
        " МБ — встроенный браузер такие на сайт не загружает. Покажи страницу человеку (browser_show) и "
        "попроси выбрать файл самому: " +
        path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Не удалось прочитать " + path + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("Не удалось прочитать " + path + ": " + std::strerror(errno));
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) return std::unexpected("У пути нет имени файла: " + path);
  // The other arguments are kept for the page function, but the local path is dropped. The bytes
  // travel as base64 because the argument is written into the script as JSON text, which cannot
  // hold arbitrary binary data.
  Json argument = args;
  argument.erase("path");
  argument["files"] = Json::array(
      {Json{{"name", name}, {"type", conversations::mime_type_for_path(path)}, {"data", base::base64_encode(bytes)}}});
  return argument;
}

// Blocks in two stages: on_ui hands the script to the view, then the slot waits up to script_wait
// for the result.
std::expected<Json, base::Failure> eval_in_agent_browser(WebviewBrowserState& state, const std::string& label,
                                                         const std::string& expression) {
  // The text is placed after return, so it must be a single expression, not statements. An
  // exception thrown while it runs comes back as an ordinary object with __error, which is
  // recognised further down.
  const std::string script = "(() => { try { return " + expression +
                             "; } catch (error) { return { __error: String(error && error.message || error) }; } })()";
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<std::string, std::string>> value;
  };
  // The callback holds its own reference, so a result that arrives after the wait has ended lands
  // in a slot that still exists.
  auto slot = std::make_shared<Slot>();
  auto asked = state.on_ui<std::monostate>(
      [label, script, slot](platform::BrowserViews& views) -> std::expected<std::monostate, std::string> {
        auto requested = views.evaluate(label, script, [slot](std::expected<std::string, std::string> result) {
          std::lock_guard lock(slot->mutex);
          slot->value = std::move(result);
          slot->done.notify_all();
        });
        if (!requested) return std::unexpected(requested.error());
        return std::monostate{};
      });
  if (!asked) return std::unexpected("Не удалось выполнить скрипт в окне: " + asked.error());
  std::unique_lock lock(slot->mutex);
  // The value has two layers: the optional says whether an answer came, the expected inside says
  // whether evaluation worked. Both must hold before the text is taken out.
  if (!slot->done.wait_for(lock, state.timing().script_wait, [&] { return slot->value.has_value(); }) ||
      !*slot->value) {
    return std::unexpected(base::timed_out("Окно браузера не ответило"));
  }
  const std::string text = std::move(**slot->value);
  lock.unlock();
  Json value = Json::parse(text, nullptr, false);
  // Parsing is told not to throw. Text that is not JSON is kept as a plain string, so object and
  // "object" in quotes give the same value.
  if (value.is_discarded()) value = text;
  if (value.is_object()) {
    // A string __error turns the result into a failure, with __code passed along, or null when the
    // page gave none.
    if (auto it = value.find("__error"); it != value.end() && it->is_string())
      return std::unexpected(tools::reported_failure(it->get<std::string>(), value.value("__code", Json())));
  }
  return value;
}

std::expected<Json, base::Failure> call_page_function(WebviewBrowserState& state, const std::string& label,
                                                      const std::string& name, const Json& argument) {
  // Probes for the page library first, so a page without it gives advice to reopen instead of a
  // script error. Each call therefore costs two evaluations, each with its own script_wait.
  auto kind = eval_in_agent_browser(state, label, "typeof window.__ra");
  if (!kind) return kind;
  if (*kind != Json("object"))
    return std::unexpected(std::string("Страничный слой не загрузился. Переоткройте страницу через browser_open"));
  // The argument is dumped as JSON and read by the page as a literal. Invalid UTF-8 is replaced,
  // since the default handler of dump would throw on it.
  return eval_in_agent_browser(
      state, label, "window.__ra." + name + "(" + argument.dump(-1, ' ', false, Json::error_handler_t::replace) + ")");
}

// The time is stamped before the visibility policy is posted, so the policy run sees this
// activity. The visibility lock ends with the if block, before the post. A chat without a session
// skips the stamp.
void mark_agent_activity(WebviewBrowserState& state, const std::string& chat_id) {
  if (auto session = state.session_get(chat_id)) {
    std::lock_guard lock(session->visibility_mutex);
    session->last_agent_activity = state.timing().now();
  }
  run_on_main_for_chat(state, chat_id);
  state.start_idle_watcher();
}

// Dispatches on the action name. status and open come first because they work without an existing
// browser; everything after them needs both a session and a view.
std::expected<Json, base::Failure> webview_browser_tool(WebviewBrowserState& state, const std::string& chat_id,
                                                        const std::string& action, const Json& args, bool from_agent) {
  if (action == "status") {
    const Json panel = browser_panel_state_of(state, chat_id);
    return Json{{"open", panel["exists"]},
                {"shown_to_user", panel["open"]},
                {"last_url", panel["url"]},
                {"engine", "WebKitGTK"}};
  }
  if (action == "open") {
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
      return std::unexpected(base::bad_arguments("Нужен аргумент url"));
    }
    const std::string url = args["url"].get<std::string>();
    if (auto opened = webview_browser_open(state, chat_id, url, false, from_agent); !opened)
      return std::unexpected(opened.error());
    // The session is fetched only after the open has succeeded; its load flag, url and panel state
    // are used below.
    auto session = state.session_get_or_insert(chat_id);
    // Agent activity is recorded only for agent calls, and show is likewise honoured only for
    // them.
    if (from_agent) {
      mark_agent_activity(state, chat_id);
      if (computer::optional_bool(args, "show")) {
        set_shown_to_user(state, chat_id, *session, true);
        ensure_main_window_shown(state);
      }
    }
    wait_until_loaded(state, *session);
    {
      std::lock_guard lock(session->url_mutex);
      // Stores the address as it was asked for, after the wait and before the failure check, so it
      // is kept even when the page did not load.
      session->url = url;
    }
    // A page that did not load is the open's failure, in the words of the other browsers.
    if (auto failure = load_failure(*session)) return std::unexpected(page_not_loaded(url, *failure));
    auto page = read_page(state, agent_browser_label(chat_id), 40);
    if (!page) return page;
    if (page->is_object()) (*page)["shown_to_user"] = is_panel_open(*session);
    return page;
  }

  auto session = state.session_get(chat_id);
  // A session alone is not enough, because the page calls below address the view by its label.
  if (!session || !view_exists(state, chat_id)) return std::unexpected(std::string(kBrowserNotOpen));
  const std::string label = agent_browser_label(chat_id);
  // close is left out because it clears the activity time; stamping it here would count the
  // closing itself as work.
  if (from_agent && action != "close") mark_agent_activity(state, chat_id);

  if (action == "show") {
    set_shown_to_user(state, chat_id, *session, true);
    ensure_main_window_shown(state);
    const auto url = session_url(*session);
    return Json{{"shown_to_user", true}, {"url", url ? Json(*url) : Json()}};
  }
  if (action == "close") {
    {
      // The activity time goes before the policy is posted below, so that run no longer finds
      // recent agent work for this chat.
      std::lock_guard lock(session->visibility_mutex);
      session->last_agent_activity.reset();
    }
    set_shown_to_user(state, chat_id, *session, false);
    run_on_main_for_chat(state, chat_id);
    return Json{{"closed", true}};
  }
  if (action == "click") {
    // An older failure is cleared first, so one found after the wait belongs to a navigation since
    // this click.
    clear_load_failure(*session);
    auto clicked = call_page_function(state, label, "pageClick", args);
    if (!clicked) return clicked;
    wait_for_page_after_action(state, label, *session);
    // A navigation the click started and that went nowhere (a file to save, no answer) is told.
    if (auto failure = load_failure(*session); failure && clicked->is_object())
      (*clicked)["note"] = "Переход не состоялся: " + *failure;
    auto page = read_page(state, label, 40);
    if (!page) return page;
    return Json{{"clicked", std::move(*clicked)}, {"page", std::move(*page)}};
  }
  if (action == "hover") return call_page_function(state, label, "pageHover", args);
  if (action == "type") {
    auto typed = call_page_function(state, label, "pageType", args);
    // Plain typing returns at once; only a successful call with press_enter waits, since Enter may
    // submit a form and navigate.
    if (typed && computer::optional_bool(args, "press_enter")) wait_for_page_after_action(state, label, *session);
    return typed;
  }
  if (action == "press_key") {
    auto pressed = call_page_function(state, label, "pagePressKey", args);
    if (pressed && string_is(args, "key", "Enter")) wait_for_page_after_action(state, label, *session);
    return pressed;
  }
  if (action == "select") return call_page_function(state, label, "pageSelect", args);
  if (action == "extract") return call_page_function(state, label, "pageExtract", args);
  // get_page lists up to 60 elements unless told otherwise, while the page read after open, click
  // or a history move uses 40.
  if (action == "get_page")
    return read_page(state, label, computer::non_negative_integer(args, "max_elements").value_or(60));
  if (action == "scroll") return scroll(state, label, args);
  if (action == "upload") {
    // The file is read and checked on the calling thread, so a bad path fails before the page is
    // touched.
    auto argument = read_upload_file(args);
    if (!argument) return argument;
    return call_page_function(state, label, "pageUpload", *argument);
  }
  if (action == "wait") return wait_condition(state, label, *session, args);
  if (action == "reload" || action == "back" || action == "forward") {
    // The flag must drop before the script runs. Otherwise the wait below could find the old page
    // still marked as loaded and read it instead of the new one.
    mark_not_loaded(*session);
    // The comma expression starts the navigation and yields 'ok', which gives the evaluation a
    // plain value to return.
    const std::string script = action == "reload" ? "(location.reload(), 'ok')"
                               : action == "back" ? "(history.back(), 'ok')"
                                                  : "(history.forward(), 'ok')";
    if (auto done = eval_in_agent_browser(state, label, script); !done) return done;
    wait_until_loaded(state, *session);
    return read_page(state, label, 40);
  }
  // Reached by actions listed in the advice table and by unknown names alike; the latter get the
  // message without advice.
  return std::unexpected(unsupported(action, advice_for(action).value_or("")));
}

}  // namespace nivora::browser
