// The connection guide: which browser, its window, the steps that load our extension, and the wait.
#include "src/browser/connect_browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/modules.hpp"
#include "src/browser/bridge.hpp"
#include "src/browser/native_host_install.hpp"
#include "tools/cancel.hpp"
#include "tools/process.hpp"

namespace nivora::browser {

namespace fs = std::filesystem;

namespace {

// Only the reply for a missing extension folder uses this host, as the place to reinstall from.
constexpr std::string_view kProductSiteHost = "nivora.example";
constexpr std::string_view kYandexBetaUrl = "https://browser.yandex.ru/beta/";
// Measured from the last window this tool opened, with a strict comparison: a call 599 s later
// still waits for the extension, one at 600 s starts over and opens a window. Waiting calls do not
// move the starting point.
constexpr auto kWaitWindow = std::chrono::seconds(600);
// The longest one waiting call polls. The closing instruction of connect_browser_tool quotes the
// same 20 s to the caller, so change both together.
constexpr auto kConnectWait = std::chrono::seconds(20);

// The kinds in the order of detection: their programs on the search path and their usual folders.
struct Kind {
  std::string_view key;
  // A bare name is looked up along PATH, an entry starting with a slash is tested as it stands.
  // The first hit wins, so the order within a list matters.
  std::vector<std::string_view> programs;
  std::vector<std::string_view> beta_programs;  // Yandex Browser's beta channel
};
// Built on the first call and shared afterwards. The key strings must match those tested by
// browser_display_name, extensions_page_url and the chooser in connect_browser_tool.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> kKinds = {
      {"yandex",
       {"yandex-browser", "yandex-browser-stable", "/opt/yandex/browser/yandex-browser"},
       {"yandex-browser-beta", "/opt/yandex/browser-beta/yandex-browser-beta"}},
      {"chrome", {"google-chrome", "google-chrome-stable", "/opt/google/chrome/google-chrome"}, {}},
      {"edge", {"microsoft-edge", "microsoft-edge-stable", "/opt/microsoft/msedge/microsoft-edge"}, {}},
      {"opera", {"opera", "/usr/lib/x86_64-linux-gnu/opera/opera"}, {}},
      {"chromium", {"chromium", "chromium-browser"}, {}},
  };
  return kKinds;
}

// Returns the first match in PATH order, or nothing if no folder holds the program.
std::optional<fs::path> find_program(std::string_view program) {
  const auto executable = [](const fs::path& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a real program counts. The regular-file test is
    // needed because folders usually carry the execute bit too and would pass access alone.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  // An absolute path never falls back to the PATH search.
  if (program.starts_with('/')) return executable(program) ? std::optional<fs::path>(program) : std::nullopt;
  const char* search = std::getenv("PATH");
  // The fixed list serves only an unset PATH. A PATH that is set but empty skips the loop and
  // finds nothing.
  std::string_view paths = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  while (!paths.empty()) {
    const auto colon = paths.find(':');
    const std::string_view folder = paths.substr(0, colon);
    // An empty entry, as in "/usr/bin::/bin", is skipped instead of being read as the current
    // folder.
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / program;
      if (executable(candidate)) return candidate;
    }
    // The last folder has no colon after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would test the same folder forever. For "/usr/bin:/bin" the
    // colon is at 8, nine characters go, and "/bin" ends the search here.
    if (colon == std::string_view::npos) break;
    paths.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The kind of the user's default browser for web links, from xdg-settings ("google-chrome.desktop").
std::optional<std::string> default_browser_kind() {
  tools::ChildSpec spec;
  spec.argv = {"xdg-settings", "get", "default-web-browser"};
  auto child = tools::ChildProcess::spawn(spec);
  if (!child) return std::nullopt;
  // xdg-settings gets five seconds, so a hung helper cannot hold up detection. On a timeout the
  // child is killed and no browser is marked as the default.
  if (!(*child)->wait_exit_for(std::chrono::seconds(5))) {
    tools::ChildProcess::kill_and_reap(std::move(*child), std::chrono::seconds(1));
    return std::nullopt;
  }
  (void)(*child)->wait();
  const std::string id = tools::decode_output(*(*child)->output(), std::chrono::milliseconds(100));
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {{"yandex-browser", "yandex"},
                                                                                {"google-chrome", "chrome"},
                                                                                {"microsoft-edge", "edge"},
                                                                                {"opera", "opera"},
                                                                                {"chromium", "chromium"}};
  // Prefixes cover the variants of a desktop id: "yandex-browser-beta.desktop" gives "yandex" just
  // as the plain id does, and a trailing newline does no harm. The exit status is not looked at;
  // empty or unfamiliar output matches no row and yields nothing.
  for (const auto& [prefix, kind] : kPrefixes) {
    if (id.starts_with(prefix)) return std::string(kind);
  }
  return std::nullopt;
}

std::vector<std::string> installed_browser_names(const std::vector<InstalledBrowser>& list) {
  std::vector<std::string> names;
  for (const auto& browser : list) names.push_back(browser_display_name(browser.kind, browser.beta));
  return names;
}

// The separator goes in only once there is text before it: "Opera" and "Chromium" with ", " give
// "Opera, Chromium", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : std::string(separator)) + part;
  return text;
}

constexpr std::string_view kNoBrowser = "Не нашла на компьютере Яндекс Браузер, Chrome, Chromium, Edge или Opera.";

Json connected_reply(const std::string& name) {
  return Json{{"connected", true}, {"browser", name}};
}

// Returned as an ordinary result, not an error, so that the caller can read the fields and ask the
// user. No window is opened and no attempt is recorded on this path, so it does not itself make
// the next call wait.
Json beta_needed() {
  return Json{{"connected", false},
              {"needs_beta", true},
              {"browser", "yandex"},
              {"browser_name", "Яндекс Браузер"},
              {"beta_url", std::string(kYandexBetaUrl)},
              {"why",
               "Обычный Яндекс Браузер выключает расширения не из магазина при каждом запуске, а расширения НИВОРЫ в "
               "магазине пока нет. Бета ставится поверх обычного браузера: вкладки, закладки и входы остаются."},
              {"next",
               "Спроси человека, поставить ли бету Яндекс Браузера. После «да» открой beta_url через open_url: он "
               "скачает и запустит установщик. Когда бета встанет, снова вызови connect_browser."}};
}

}  // namespace

// The beta flag changes the name of Yandex Browser only. An unknown kind gets the general word for
// a browser, so the result is never empty.
std::string browser_display_name(std::string_view kind, bool beta) {
  if (kind == "yandex") return beta ? "Яндекс Браузер (бета)" : "Яндекс Браузер";
  if (kind == "chrome") return "Google Chrome";
  if (kind == "edge") return "Microsoft Edge";
  if (kind == "opera") return "Opera";
  if (kind == "chromium") return "Chromium";
  return "браузер";
}

// Chrome, Chromium and any unknown kind share the last address.
std::string extensions_page_url(std::string_view kind) {
  if (kind == "yandex") return "browser://extensions";
  if (kind == "edge") return "edge://extensions";
  if (kind == "opera") return "opera://extensions";
  return "chrome://extensions";
}

// The order is part of the contract: the hint in connect_browser_tool's waiting reply sends the
// reader back to steps 3–4 by number, which are the load button and the folder chooser. The folder
// is pasted unchanged into step 4.
std::vector<std::string> extension_install_steps(std::string_view kind, bool beta, const std::string& folder) {
  return {
      "Окно " + browser_display_name(kind, beta) + " открыто. Перейди в него (focus_window), нажми Ctrl+L, впиши " +
          extensions_page_url(kind) + " и нажми Enter: со ссылки или из командной строки эта страница не открывается.",
      kind == "edge" ? "В левой колонке страницы «Расширения» включи переключатель «Режим разработчика»."
                     : "Справа вверху страницы «Расширения» включи переключатель «Режим разработчика».",
      "Нажми появившуюся кнопку «Загрузить распакованное расширение» — откроется окно выбора папки («Выберите каталог "
      "расширения»).",
      // The folder chooser here is the desktop's own: its address field opens with Ctrl+L.
      "В окне выбора папки нажми Ctrl+L, впиши " + folder +
          " и нажми кнопку «Выбрать» (или «Открыть»). Enter в поле только открывает папку.",
      "В списке появится «НИВОРА» с включённым переключателем. Предупреждение о режиме разработчика закрой, ничего не "
      "выключая.",
  };
}

// Runs through stages and returns at the first one that settles the call: already connected,
// waiting after a recent window, host registration, extension folder, choice of browser, opening
// the window. Only a call that gets through the last stage records an attempt, and that record
// turns the following calls into waiting ones.
std::expected<Json, std::string> connect_browser_tool(const BrowserLocator& locator, ConnectAttempts& attempts,
                                                      const Json& args, const tools::CancelToken* token) {
  if (auto name = locator.connected_browser()) return connected_reply(*name);
  bool waiting = false;
  {
    // The mutex guards just this read. The wait below can last 20 s and runs without it, so
    // parallel calls are not held up.
    std::lock_guard lock(attempts.mutex);
    waiting = attempts.last && locator.now() - *attempts.last < kWaitWindow;
  }
  if (waiting) {
    // Time comes from the locator, so a substitute sleep has to move its now forward; otherwise
    // only a connection or a cancellation ends the loop.
    const auto deadline = locator.now() + kConnectWait;
    while (locator.now() < deadline) {
      // The connection is checked before the cancellation, so an extension that has just connected
      // is still reported. With half-second sleeps that is about 40 checks at most.
      if (auto name = locator.connected_browser()) return connected_reply(*name);
      if (tools::is_cancelled(token)) break;
      locator.sleep(std::chrono::milliseconds(500));
    }
    // A timeout and a cancellation both end here with the same reply. The recorded attempt stays,
    // so further calls keep waiting until its ten minutes run out.
    return Json{
        {"connected", false},
        {"waiting", true},
        {"hint",
         "Расширение не подключилось. Посмотри на страницу расширений: «НИВОРА» должна быть в списке с включённым "
         "переключателем. Окно «Ошибка загрузки» — путь не попал в адресную строку окна выбора папки: закрой его и "
         "повтори шаги 3–4. Расширение есть и включено — нажми у него круглую стрелку «Обновить» и вызови "
         "connect_browser снова."}};
  }
  // The host is registered before any window opens, so its manifest is in place by the time the
  // user loads the extension. A failure ends the call.
  if (auto installed = locator.install_host(); !installed) return std::unexpected(installed.error());
  std::error_code ec;
  // The error_code overload does not throw: an unreadable path counts as a missing manifest.
  if (!fs::is_regular_file(locator.extension_folder / "manifest.json", ec)) {
    return std::unexpected("Не нашла папку расширения НИВОРЫ рядом с приложением. Переустановите НИВОРУ с " +
                           std::string(kProductSiteHost) + ".");
  }
  const auto detected = locator.detect();
  // Returns a pointer into detected, which is const and lives to the end of the function, so the
  // chosen pointer stays valid.
  const auto find_kind = [&](std::string_view kind) -> const InstalledBrowser* {
    for (const auto& browser : detected) {
      if (browser.kind == kind) return &browser;
    }
    return nullptr;
  };
  const InstalledBrowser* chosen = nullptr;
  // A browser named by the caller is taken or refused, never swapped for another one. A missing or
  // non-string value leads to the automatic choice instead.
  if (args.is_object() && args.contains("browser") && args["browser"].is_string()) {
    chosen = find_kind(args["browser"].get<std::string>());
    if (chosen == nullptr) {
      if (detected.empty()) return std::unexpected(std::string(kNoBrowser));
      return std::unexpected(
          "Этого браузера на компьютере нет. Есть: " + joined(installed_browser_names(detected), ", ") + ".");
    }
  } else {
    const InstalledBrowser* yandex = find_kind("yandex");
    // Automatic choice, each step applying only while nothing is chosen: Yandex beta, the default
    // browser, the fixed list, then regular Yandex. With regular Yandex and Chrome installed and
    // Opera as the default, Opera is taken; with no default known, Chrome is.
    if (yandex != nullptr && yandex->beta) chosen = yandex;
    for (const auto& browser : detected) {
      if (chosen == nullptr && browser.is_default) chosen = &browser;
    }
    for (const std::string_view kind : {"chrome", "edge", "opera", "chromium"}) {
      if (chosen == nullptr) chosen = find_kind(kind);
    }
    // Only the regular Yandex Browser can be picked here, since a beta was already taken above.
    if (chosen == nullptr) chosen = yandex;
    if (chosen == nullptr) return std::unexpected(std::string(kNoBrowser));
  }
  // Applies to a named browser as well as to an automatic choice, and comes before open_window so
  // that no useless window appears.
  if (chosen->kind == "yandex" && !chosen->beta) return beta_needed();
  if (auto opened = locator.open_window(chosen->executable); !opened) {
    return std::unexpected("Не удалось открыть " + browser_display_name(chosen->kind, chosen->beta) + ": " +
                           opened.error());
  }
  {
    // Recorded only after the window opened. If opening failed, the next call tries again instead
    // of waiting for an extension nobody could load.
    std::lock_guard lock(attempts.mutex);
    attempts.last = locator.now();
  }
  const std::string folder = locator.extension_folder.string();
  return Json{{"connected", false},
              {"opened", true},
              {"browser", chosen->kind},
              {"browser_name", browser_display_name(chosen->kind, chosen->beta)},
              {"extensions_page", extensions_page_url(chosen->kind)},
              {"extension_dir", folder},
              {"steps", extension_install_steps(chosen->kind, chosen->beta, folder)},
              {"next",
               "Пройди шаги инструментами экрана и проверяй результат по экрану. Подключение придёт отметкой в ответе "
               "инструмента; если её нет, вызови connect_browser ещё раз — он подождёт до 20 с."}};
}

// The callbacks do their work at each call, so a browser installed between two calls is found by
// the second. The bridge is captured as a shared pointer and lives as long as any copy of the
// locator.
BrowserLocator machine_browser_locator(std::shared_ptr<BridgeState> bridge) {
  BrowserLocator locator;
  locator.detect = [] {
    std::vector<InstalledBrowser> found;
    const auto preferred = default_browser_kind();
    for (const auto& kind : kinds()) {
      std::optional<fs::path> executable;
      bool beta = false;
      // Beta programs are tried first, and one entry is made per kind: with both Yandex channels
      // installed, only the beta is reported.
      for (const auto program : kind.beta_programs) {
        if (!executable && (executable = find_program(program))) beta = true;
      }
      for (const auto program : kind.programs) {
        if (!executable) executable = find_program(program);
      }
      if (!executable) continue;
      // The default is matched by kind, not by channel. An empty preferred equals no key, so then
      // no entry is marked.
      found.push_back(InstalledBrowser{*executable, std::string(kind.key), beta, preferred == kind.key});
    }
    return found;
  };
  locator.open_window = [](const fs::path& executable) -> std::expected<void, std::string> {
    tools::ChildSpec spec;
    spec.argv = {executable.string(), "--new-window"};
    // Nobody reads the browser's output, so none is captured.
    spec.capture_output = false;
    auto child = tools::ChildProcess::spawn(spec);
    if (!child) return std::unexpected(child.error());
    // The browser keeps running on its own; its end is collected in the background.
    tools::ChildProcess::reap_in_background(std::move(*child));
    return {};
  };
  locator.connected_browser = [bridge]() -> std::optional<std::string> {
    if (!bridge->connected()) return std::nullopt;
    // The hello may be absent or carry no browser name even while connected; the reply then falls
    // back to "chrome".
    const auto hello = bridge->hello();
    if (hello && hello->is_object() && hello->contains("browser") && (*hello)["browser"].is_string()) {
      return (*hello)["browser"].get<std::string>();
    }
    return std::string("chrome");
  };
  locator.install_host = []() -> std::expected<void, std::string> {
    // Succeeds if the manifest reached at least one browser's folder; the list of partial failures
    // is dropped here.
    auto installed = install_native_host(native_host_program());
    if (!installed) return std::unexpected(installed.error());
    return {};
  };
  auto folder = base::program_folder();
  // If the program's folder is unknown, the path is relative to the current folder, and the
  // manifest.json check in connect_browser_tool decides whether it is usable.
  locator.extension_folder = (folder ? *folder : fs::path(".")) / "extension";
  locator.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  // A steady clock keeps the ten-minute window and the 20 s wait unaffected by changes of the
  // system time.
  locator.now = [] { return std::chrono::steady_clock::now(); };
  return locator;
}

}  // namespace nivora::browser
