// The worker browser's core side over small stand-in workers (shell scripts that speak the line
// protocol): replies and failures, time limits and restarts, the settings and the status; and the
// native host's manifests and the bridge status.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/browser/bridge.hpp"
#include "src/browser/browser_worker.hpp"
#include "src/browser/connect_browser.hpp"
#include "src/browser/native_host_install.hpp"
#include "tools/tool_reply.hpp"

namespace nivora::browser {
namespace {

namespace fs = std::filesystem;

// Runs the browser core against real child processes and real files inside a fresh temporary
// folder, so no test sees another's state. The worker tests write a shell script that answers from
// a fixed list and logs what it receives, then compare the core's results with that log. The
// native host tests write manifests below the redirected config folder and read them back. The
// connection tests replace the locator's functions and its clock, so minutes of waiting pass at
// once. SetUp has to run first in each case, because the paths used later derive from the folder
// and the two XDG variables it sets.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/nivora-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    // Neither folder is created here. NoBrowserFolderCanBeWritten relies on that when it puts a
    // plain file at the config path.
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    // With an error_code, remove_all reports trouble instead of throwing, so a leftover file does
    // not fail the teardown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// The test and its child processes share two files: `count`, the number of the last request taken,
// and `log`, to which starts and requests are appended. Both outlive a worker, which is how a test
// can follow what happens across a restart.
class WorkerTest : public TempFolder {
 protected:
  // A worker that answers each request with the next line of `replies` (one per request; "sleep"
  // waits forever; "exit" ends the worker), and writes the request and its environment to a log.
  std::unique_ptr<BrowserState> worker(const std::vector<std::string>& replies,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    fs::create_directories(root / "scripts");
    std::ofstream script(root / "scripts" / "browser-worker.mjs");
    // Writes "start", the shell's process id, the mode, the CDP address and the working folder.
    // `${VAR-none}` without a colon prints "none" only when the variable is unset; one set to an
    // empty string would show as empty. Streaming a path puts it in double quotes, which the shell
    // removes.
    script << "echo \"start $$ $NIVORA_BROWSER_MODE ${NIVORA_BROWSER_CDP-none} $(pwd)\" >> " << (root / "log") << "\n";
    // The replies are counted across workers: a replacement goes on with the next one.
    const std::string counter = (root / "count").string();
    // `IFS=` and `-r` keep blanks and backslashes, so the log holds the request as it was sent.
    // Logging comes before answering, so a request that gets no answer is recorded too.
    script << "while IFS= read -r line; do\n  echo \"$line\" >> " << (root / "log") << "\n";
    // A close request leaves before the counter moves, so closing a worker does not use up a
    // scripted reply.
    script << "  case \"$line\" in *'\"close\"'*) exit 0;; esac\n";
    // On the first request there is no counter file, so `cat` fails, 0 is taken and n becomes 1.
    // The new number is stored before the reply is chosen, so "sleep" and "exit" use up their turn
    // and the next worker does not meet them again.
    script << "  n=$(cat " << counter << " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " << counter
           << "\n  case $n in\n";
    for (std::size_t i = 0; i < replies.size(); ++i) {
      std::string reply = replies[i];
      std::string command;
      if (reply == "sleep") {
        // Thirty seconds is far beyond the 300 ms limit that the tests using "sleep" set.
        command = "sleep 30";
      } else if (reply == "exit") {
        command = "exit 0";
      } else {
        std::string quoted;
        // A single quote cannot be escaped inside single quotes, so each one closes the string,
        // adds an escaped quote and opens it again: `a'b` becomes `'a'\''b'`.
        for (const char c : reply) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // The reply is an argument of printf and not its format, so percent signs and backslashes
        // in the JSON come out unchanged.
        command = "printf '%s\\n' '" + quoted + "'";
      }
      script << "    " << i + 1 << ") " << command << ";;\n";
    }
    // Requests beyond the list get "more", which lets a test recognise an answer from a
    // replacement worker without scripting it.
    script << "    *) printf '%s\\n' '{\"ok\":true,\"data\":\"more\"}';;\n  esac\ndone\n";
    // Closing flushes the script to disk, which must happen before the first call starts a shell
    // on it.
    script.close();
    WorkerSetup setup;
    // The script is run by `sh`, so its .mjs name does not matter to the interpreter.
    setup.program = "sh";
    setup.script = root / "scripts" / "browser-worker.mjs";
    setup.reply_limit = limit;
    setup.close_wait = std::chrono::milliseconds(300);
    auto state = std::make_unique<BrowserState>(setup);
    // A default BrowserSettings means the builtin mode, so the mode is set here before any call.
    state->apply(BrowserSettings{BrowserMode::isolated, std::nullopt});
    return state;
  }
  // Reads the file afresh on each call, since a worker may still be appending. Without a log file
  // the result is empty.
  std::vector<std::string> log_lines() {
    std::ifstream in(root / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Requests are JSON objects and begin with a brace, so they cannot be mistaken for a start line.
  int starts() {
    int count = 0;
    for (const auto& line : log_lines()) count += line.starts_with("start ") ? 1 : 0;
    return count;
  }
};

TEST_F(WorkerTest, RepliesAndTheirFailures) {
  auto state = worker({R"({"ok":true})", R"({"ok":1,"data":5})", R"({"ok":false,"error":7})",
                       R"({"ok":false,"error":"Нет такой кнопки"})", R"({"ok":true,"data":{"url":"x"}})"});
  // A success without "data" yields JSON null, not an error.
  EXPECT_EQ(*state->call("browser_open", Json{{"url", "x"}}), Json());
  // The number 1 is not accepted as true, so this reply counts as a failure despite its data. It
  // carries no error text, and the reply after it has the number 7 there; both fall back to the
  // general message.
  EXPECT_EQ(state->call("browser_click", Json::object()).error(), "Ошибка Playwright");
  EXPECT_EQ(state->call("browser_click", Json::object()).error(), "Ошибка Playwright");
  EXPECT_EQ(state->call("browser_click", Json::object()).error(), "Нет такой кнопки");
  EXPECT_EQ((*state->call("browser_get_page", Json::object()))["url"], "x");
  // One worker served them all; its requests carried the full tool names and the arguments unchanged.
  EXPECT_EQ(starts(), 1);
  // Index 0 is the worker's start line, so the first request is at index 1.
  EXPECT_EQ(log_lines()[1], R"({"action":"browser_open","args":{"url":"x"}})");
}

// The worker names a failure's kind in its reply's code (a missing element, a Playwright time limit, a
// malformed argument); the text stays the worker's, and a code the tools' replies do not have is none.
TEST_F(WorkerTest, AReplysCodeNamesTheFailuresKind) {
  struct Case {
    std::string reply;
    tools::ToolCode code;
  };
  // The last two rows reach `failed` by different ways: one has a code that is not known, the
  // other has no code at all.
  const std::vector<Case> cases = {
      {R"({"ok":false,"error":"Элемент не найден по {}","code":"not_found"})", tools::ToolCode::not_found},
      {R"({"ok":false,"error":"Timeout 30000ms exceeded","code":"timeout"})", tools::ToolCode::timeout},
      {R"({"ok":false,"error":"Нужен аргумент url","code":"bad_arguments"})", tools::ToolCode::bad_arguments},
      {R"({"ok":false,"error":"Файл больше 8 МБ","code":"too_large"})", tools::ToolCode::too_large},
      {R"({"ok":false,"error":"Файл уже есть: a.pdf","code":"already_exists"})", tools::ToolCode::already_exists},
      {R"({"ok":false,"error":"ENOENT: no such file","code":"ENOENT"})", tools::ToolCode::failed},
      {R"({"ok":false,"error":"Нет такой кнопки"})", tools::ToolCode::failed},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  // The seven rows use requests 1 to 7, so this is what the eighth call meets.
  replies.push_back("sleep");
  auto state = worker(replies, std::chrono::milliseconds(300));
  for (const auto& c : cases) {
    // All rows share the same assertions, so the trace tells which reply a failure belongs to.
    SCOPED_TRACE(c.reply);
    const auto failed = state->call("browser_click", Json::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Json::parse(c.reply)["error"].get<std::string>());
    // The code is read by converting the returned error, which checks that the kind travels with
    // the error and not only in its text.
    EXPECT_EQ(tools::code_name(tools::ToolError(failed.error()).code), tools::code_name(c.code));
  }
  // A worker past its time limit: a time-out.
  const auto late = state->call("browser_click", Json::object());
  ASSERT_FALSE(late);
  EXPECT_EQ(tools::ToolError(late.error()).code, tools::ToolCode::timeout) << late.error();
}

TEST_F(WorkerTest, ANonJsonReplyKeepsTheWorkerAndAnEmptyOneReplacesIt) {
  // One reply per call: the first fails to parse, the second returns 1 from the same worker, the
  // blank third counts as empty, and the fourth goes to the replacement, because the counter file
  // stands at 3 by then.
  auto state = worker({"not json", R"({"ok":true,"data":1})", "   ", R"({"ok":true,"data":2})"});
  EXPECT_TRUE(
      state->call("browser_status", Json::object()).error().starts_with("Некорректный ответ Playwright worker: "));
  EXPECT_EQ(*state->call("browser_status", Json::object()), 1);
  EXPECT_EQ(state->call("browser_status", Json::object()).error(), "Playwright worker вернул пустой ответ");
  // Still one start after the blank reply: the replacement is not launched within the failed call.
  EXPECT_EQ(starts(), 1);
  // The next call starts a new worker.
  EXPECT_EQ(*state->call("browser_status", Json::object()), 2);
  EXPECT_EQ(starts(), 2);
}

TEST_F(WorkerTest, AWorkerThatDoesNotAnswerInTimeIsEndedAndReplaced) {
  auto state = worker({"sleep"}, std::chrono::milliseconds(300));
  // The message counts whole seconds, so the limit of 300 ms is shown as 0.
  EXPECT_EQ(state->call("browser_click", Json::object()).error(),
            "Браузер не ответил за 0 с на browser_click. Браузер будет перезапущен — повтори действие или используй "
            "другой подход.");
  // The sleeping worker had already stored 1 in the counter, so its replacement takes this as
  // request 2, past the end of the list.
  EXPECT_EQ(*state->call("browser_click", Json::object()), Json("more"));
  EXPECT_EQ(starts(), 2);
}

TEST_F(WorkerTest, AWorkerThatEndsWithoutAnAnswer) {
  // The script exits before printing, so the core meets the end of the output rather than the time
  // limit, and the message differs from the time-out's.
  auto state = worker({"exit"});
  EXPECT_EQ(state->call("browser_click", Json::object()).error(), "Playwright worker завершился без ответа");
  EXPECT_EQ(*state->call("browser_click", Json::object()), Json("more"));
}

TEST_F(WorkerTest, TheWorkersEnvironmentAndFolder) {
  auto state = worker({R"({"ok":true})"});
  // Applied before the first call, so no worker has started in the isolated mode yet and the log
  // begins with the persistent one.
  state->apply(BrowserSettings{BrowserMode::persistent, std::string("  ")});
  ASSERT_TRUE(state->call("browser_status", Json::object()).has_value());
  // New settings close the running worker, and the next call starts another with the new
  // environment. The blanks around the address are gone by the time the worker sees it.
  state->apply(BrowserSettings{BrowserMode::isolated, std::string(" ws://127.0.0.1:9/x ")});
  ASSERT_TRUE(state->call("browser_status", Json::object()).has_value());
  std::vector<std::string> started;
  for (const auto& line : log_lines()) {
    // The process id differs on each run, so it is cut off: the search from index 6 finds the
    // blank after it. "start 812 persistent none /tmp/x" leaves "persistent none /tmp/x".
    if (line.starts_with("start ")) started.push_back(line.substr(line.find(' ', 6) + 1));
  }
  ASSERT_EQ(started.size(), 2u);
  // A blank CDP address is no address; the worker runs in the folder that holds scripts/.
  EXPECT_EQ(started[0], "persistent none " + root.string());
  EXPECT_EQ(started[1], "isolated ws://127.0.0.1:9/x " + root.string());
}

TEST_F(WorkerTest, SettingsChangesCloseTheWorkerAndTheStatusSaysWhatRuns) {
  auto state = worker({R"({"ok":true})", R"({"ok":true})"});
  Json status = state->status();
  EXPECT_EQ(status["mode"], "isolated");
  // Applying settings starts nothing; the worker appears with the first call.
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["profile_dir"], (root / "data" / "nivora" / "app" / "data" / "browser-profile").string());
  ASSERT_TRUE(state->call("browser_status", Json::object()).has_value());
  EXPECT_EQ(state->status()["running"], true);
  state->apply(BrowserSettings{});
  // The whole object is compared, so an extra field would fail too. A missing address is reported
  // as null, and `running` is false at once, without waiting for the old process to write its last
  // log line.
  EXPECT_EQ(
      state->status(),
      (Json{{"cdp_url", nullptr}, {"mode", "builtin"}, {"profile_dir", status["profile_dir"]}, {"running", false}}));
  // The closed worker got the close request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The worker logs the close request in its own time, so the test polls for up to five seconds.
  // The log already holds a start and a request, so back() has an element to return.
  while (std::chrono::steady_clock::now() < deadline && log_lines().back() != R"({"action":"close","args":{}})") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log_lines().back(), R"({"action":"close","args":{}})");
}

TEST_F(WorkerTest, AMissingScriptIsNamed) {
  WorkerSetup setup;
  // Neither the file nor its folder is created here, and the error has to carry the full path.
  setup.script = root / "scripts" / "browser-worker.mjs";
  BrowserState state(setup);
  state.apply(BrowserSettings{BrowserMode::isolated, std::nullopt});
  EXPECT_EQ(state.call("browser_open", Json::object()).error(),
            "Playwright worker не найден: " + setup.script.string());
}

TEST(BrowserSettingsTest, ReadsTheSettingsObject) {
  EXPECT_EQ(read_browser_settings(Json::object())->mode, BrowserMode::builtin);
  // An unknown key such as "other" is ignored, while an unknown mode or a value of the wrong type
  // is an error.
  auto persistent = read_browser_settings(Json{{"mode", "persistent"}, {"other", 1}});
  EXPECT_EQ(persistent->mode, BrowserMode::persistent);
  EXPECT_EQ(persistent->cdp_url, std::nullopt);
  EXPECT_EQ(read_browser_settings(Json{{"mode", "headless"}}).error(),
            "unknown variant `headless`, expected one of `isolated`, `persistent`, `builtin`");
  EXPECT_EQ(read_browser_settings(Json{{"cdp_url", 5}}).error(),
            "invalid type: number, expected a string for field `cdp_url`");
  // Reading keeps a blank address as it stands. It is treated as no address only later, when a
  // worker is started.
  EXPECT_EQ(read_browser_settings(Json{{"cdp_url", "  "}})->cdp_url, "  ");
}

TEST_F(TempFolder, TheNativeHostIsRegisteredForOurExtensionOnly) {
  const fs::path host = root / "native-host";
  // The host file does not exist yet, so installing is refused.
  EXPECT_TRUE(install_native_host(host).error().starts_with("Не найден native-host. Соберите приложение заново: "));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call. It gets no execute permission, and installing accepts it all the same.
  std::ofstream(host) << "#!/bin/sh\n";
  auto installed = install_native_host(host);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // No browser folder exists in this config folder, so the manifests are written for all three
  // whether or not the browser is there.
  EXPECT_EQ((*installed)["installed"], Json::array({"Google Chrome", "Chromium", "Microsoft Edge"}));
  EXPECT_EQ((*installed)["failed"], Json::array());
  const fs::path chromium = root / "config" / "chromium" / "NativeMessagingHosts" / "com.nivora.bridge.json";
  std::ifstream in(chromium);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Json::parse(text), (Json{{"allowed_origins", {"chrome-extension://ehibadehkkifoeilahmnlahbckcfphfl/"}},
                                     {"description", "NIVORA browser bridge"},
                                     {"name", "com.nivora.bridge"},
                                     {"path", host.string()},
                                     {"type", "stdio"}}));
  // Written again, byte for byte the same; the data folder's copy is the same manifest.
  ASSERT_TRUE(install_native_host(host).has_value());
  // A new stream is needed, as the first one was read to its end before the second installation.
  std::ifstream again(chromium);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), text);
  std::ifstream copy((*installed)["manifest"].get<std::string>());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>()), text);

  // The profiles: seven, Chrome's manifest decides the flag, a profile folder holds "Local State".
  fs::create_directories(root / "config" / "vivaldi");
  std::ofstream(root / "config" / "vivaldi" / "Local State") << "{}";
  Json browsers = scan_browser_profiles();
  ASSERT_EQ(browsers.size(), 7u);
  // Vivaldi is not among the three browsers written to, yet its flag is true, because it follows
  // Chrome's manifest.
  EXPECT_EQ(browsers[5],
            (Json{{"engine", "chromium"}, {"label", "Vivaldi"}, {"manifest_installed", true}, {"present", true}}));
  EXPECT_EQ(browsers[0]["present"], false);
  // Only Chrome's manifest goes; those of Chromium and Edge remain. The second scan reads the disk
  // again and so sees the change.
  fs::remove(root / "config" / "google-chrome" / "NativeMessagingHosts" / "com.nivora.bridge.json");
  EXPECT_EQ(scan_browser_profiles()[6]["manifest_installed"], false);
}

TEST_F(TempFolder, NoBrowserFolderCanBeWritten) {
  const fs::path host = root / "native-host";
  std::ofstream(host) << "#!/bin/sh\n";
  // A plain file in the way makes creating folders below it fail for any user, whereas permission
  // bits would not stop root.
  std::ofstream(root / "config") << "a file where the folder should be";
  auto installed = install_native_host(host);
  ASSERT_FALSE(installed.has_value());
  // When no manifest can be written, the call itself is an error instead of a result with a filled
  // "failed" list.
  EXPECT_TRUE(installed.error().starts_with("Ключи хоста не записаны: Google Chrome: ")) << installed.error();
}

TEST_F(TempFolder, TheBridgeStatusBeforeAnyHost) {
  BridgeState bridge;
  const Json status = bridge_status_report(bridge);
  EXPECT_EQ(status["connected"], false);
  // The report is const, and nlohmann's const operator[] requires the key to exist, so these
  // fields have to be present with null and not left out.
  EXPECT_EQ(status["extension"], nullptr);
  EXPECT_EQ(status["channel"], nullptr);
  EXPECT_EQ(status["host_name"], "com.nivora.bridge");
  EXPECT_EQ(status["extension_ids"], Json::array({"ehibadehkkifoeilahmnlahbckcfphfl"}));
}

// The connection guide over a made-up machine.
class ConnectTest : public TempFolder {
 protected:
  void SetUp() override {
    // The base sets `root`, which the paths below are built from, so it has to run first.
    TempFolder::SetUp();
    fs::create_directories(root / "extension");
    std::ofstream(root / "extension" / "manifest.json") << "{}";
    locator.extension_folder = root / "extension";
    // The lambdas capture `this` and read the members when called, so a test can change `browsers`
    // or `connected` between two calls.
    locator.detect = [this] { return browsers; };
    locator.open_window = [this](const fs::path& executable) -> std::expected<void, std::string> {
      opened.push_back(executable.string());
      return {};
    };
    locator.connected_browser = [this] { return connected; };
    locator.install_host = [this]() -> std::expected<void, std::string> {
      ++installs;
      return {};
    };
    // Sleeping moves the clock that `now` returns, so the tool's waiting loop reaches its end
    // without real time passing.
    locator.sleep = [this](std::chrono::milliseconds duration) { clock += duration; };
    locator.now = [this] { return clock; };
  }
  std::expected<Json, std::string> connect(Json args = Json::object()) {
    return connect_browser_tool(locator, attempts, args, nullptr);
  }

  BrowserLocator locator;
  // Kept between the calls of one test: it is how a later call knows that a window was opened and
  // when.
  ConnectAttempts attempts;
  std::vector<InstalledBrowser> browsers;
  std::vector<std::string> opened;
  std::optional<std::string> connected;
  int installs = 0;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

TEST_F(ConnectTest, AConnectedExtensionAnswersAtOnce) {
  connected = "chromium";
  // A connected extension short-circuits the rest: no host is installed and no window opened.
  EXPECT_EQ(*connect(), (Json{{"connected", true}, {"browser", "chromium"}}));
  EXPECT_EQ(installs, 0);
  EXPECT_TRUE(opened.empty());
}

TEST_F(ConnectTest, TheBrowserIsChosenAndOpenedThenTheNextCallWaits) {
  // With no browser named, the row whose last flag is set wins over its neighbour.
  browsers = {{"/usr/bin/microsoft-edge", "edge", false, true}, {"/usr/bin/google-chrome", "chrome", false, false}};
  auto first = connect();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["browser"], "edge");
  EXPECT_EQ((*first)["extension_dir"], (root / "extension").string());
  EXPECT_EQ((*first)["steps"][1], "В левой колонке страницы «Расширения» включи переключатель «Режим разработчика».");
  EXPECT_EQ(opened, std::vector<std::string>{"/usr/bin/microsoft-edge"});
  // Five minutes later: a wait of 20 s, no window, no detection.
  clock += std::chrono::minutes(5);
  const auto before = clock;
  auto waited = connect(Json{{"browser", "chrome"}});
  EXPECT_EQ((*waited)["waiting"], true);
  // `connected` stays empty, so the call waits its full time. Only the fake sleep moves the clock,
  // so the difference is exact.
  EXPECT_EQ(clock - before, std::chrono::seconds(20));
  EXPECT_EQ(opened.size(), 1u);
  // Eleven minutes after the window: a new one, of the browser asked for.
  clock += std::chrono::minutes(6);
  // By now 5 min, the 20 s wait and 6 min have passed since the first window, 11 min 20 s in all,
  // so the request for Chrome counts this time. The steps change with the browser: Edge's switch
  // is in the left column, Chrome's at the top right.
  EXPECT_EQ((*connect(Json{{"browser", "chrome"}}))["steps"][1],
            "Справа вверху страницы «Расширения» включи переключатель «Режим разработчика».");
  EXPECT_EQ(opened.back(), "/usr/bin/google-chrome");
}

TEST_F(ConnectTest, YandexBrowserNeedsItsBetaAndNothingElseChooses) {
  browsers = {{"/usr/bin/yandex-browser", "yandex", false, true}};
  EXPECT_EQ((*connect())["needs_beta"], true);
  EXPECT_TRUE(opened.empty());
  // No clock step is needed here: the refused call opened no window, so there is no attempt to
  // wait for.
  browsers = {{"/usr/bin/yandex-browser-beta", "yandex", true, false},
              {"/usr/bin/google-chrome", "chrome", false, true}};
  EXPECT_EQ((*connect())["browser_name"], "Яндекс Браузер (бета)");
  // Moves past the attempt that the beta's window began; otherwise the next call would wait
  // instead of looking for Opera.
  clock += std::chrono::minutes(11);
  EXPECT_EQ(connect(Json{{"browser", "opera"}}).error(),
            "Этого браузера на компьютере нет. Есть: Яндекс Браузер (бета), Google Chrome.");
  browsers.clear();
  clock += std::chrono::minutes(11);
  EXPECT_EQ(connect().error(), "Не нашла на компьютере Яндекс Браузер, Chrome, Chromium, Edge или Opera.");
  // The browser list is still empty, yet the missing folder is what gets reported, so that check
  // comes before the search for browsers.
  fs::remove(root / "extension" / "manifest.json");
  EXPECT_EQ(connect().error(),
            "Не нашла папку расширения НИВОРЫ рядом с приложением. Переустановите НИВОРУ с nivora.example.");
}

}  // namespace
}  // namespace nivora::browser
