// The in-app browser: one plain web view per chat inside the main window, its session table, opening
// and navigating, load tracking, the panel state and its event, and the visibility policy that keeps a
// view alive out of sight while the agent works and hides it once the agent has been idle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "src/core/command_table.hpp"
#include "src/platform/browser_views.hpp"

namespace nivora {
class App;
}

namespace nivora::browser {

using Clock = std::chrono::steady_clock;

enum class Visibility { hidden = 0, parked = 1, shown = 2 };

// `loaded` with its wake-up signal; shared with the view's page-load handler.
struct LoadedFlag {
  std::mutex mutex;
  std::condition_variable changed;
  bool loaded = false;
  std::optional<std::string> failure;  // why the last page did not load, until a page loads again
};

struct WebviewBrowserSession {
  std::shared_ptr<LoadedFlag> loaded = std::make_shared<LoadedFlag>();
  std::mutex url_mutex;
  std::optional<std::string> url;
  std::mutex visibility_mutex;  // taken before the panel-size lock, never after it
  std::optional<Clock::time_point> last_agent_activity;
  Visibility visibility = Visibility::hidden;
  std::mutex open_mutex;
  bool open = false;  // the person has the chat's panel open
};

struct PanelSize {
  double width = 720;
  double height = 800;
};

// The waits of the in-app browser; tests shorten them.
struct WebviewTiming {
  std::chrono::milliseconds load_wait{30'000};
  std::chrono::milliseconds script_wait{20'000};
  std::chrono::milliseconds agent_active{120'000};
  std::chrono::milliseconds idle_check{15'000};
  std::chrono::milliseconds scroll_pause{400};
  std::chrono::milliseconds wait_poll{250};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // real sleep when empty
};

// What the in-app browser asks of the application: the views (UI thread), the UI thread, events and
// the main window.
struct WebviewHost {
  std::function<platform::BrowserViews*()> views;
  std::function<bool(std::function<void()>)> post_to_ui;  // false when the work cannot be delivered
  std::function<bool()> on_ui_thread;
  std::function<bool()> main_window_exists;
  std::function<std::optional<bool>()> main_window_visible;
  std::function<void()> show_main_window;
  std::function<void(const Json& state)> emit_panel_state;  // to every page; only called with a main window
};

class WebviewBrowserState {
 public:
  explicit WebviewBrowserState(WebviewHost host, WebviewTiming timing = {});
  // Ends the idle watcher, if it runs.
  ~WebviewBrowserState();
  WebviewBrowserState(const WebviewBrowserState&) = delete;
  WebviewBrowserState& operator=(const WebviewBrowserState&) = delete;

  // Starts the idle watcher once per state.
  void start_idle_watcher();
  // Waits one idle period; false once the state is being destroyed.
  bool idle_wait();

  [[nodiscard]] const WebviewTiming& timing() const { return timing_; }
  [[nodiscard]] const WebviewHost& host() const { return host_; }

  [[nodiscard]] std::shared_ptr<WebviewBrowserSession> session_get(const std::string& chat_id);
  [[nodiscard]] std::shared_ptr<WebviewBrowserSession> session_get_or_insert(const std::string& chat_id);
  void session_remove(const std::string& chat_id);
  [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<WebviewBrowserSession>>> sessions_copy();

  [[nodiscard]] PanelSize panel_size();
  void set_panel_size(PanelSize size);

  std::atomic<bool> idle_watcher_started{false};
  std::atomic<std::uint64_t> wait_counter{0};

  // Runs `work` on the UI thread and waits for its answer (at once on the UI thread); an error text
  // when the UI thread cannot take it.
  template <class T>
  std::expected<T, std::string> on_ui(std::function<std::expected<T, std::string>(platform::BrowserViews&)> work);

  void sleep(std::chrono::milliseconds duration) const;

 private:
  WebviewHost host_;
  WebviewTiming timing_;
  std::mutex size_mutex_;
  std::optional<PanelSize> last_panel_size_;
  std::mutex sessions_mutex_;
  std::map<std::string, std::shared_ptr<WebviewBrowserSession>> sessions_;
  std::mutex watcher_mutex_;
  std::condition_variable watcher_stop_;
  bool stopping_ = false;
  std::thread watcher_;
};

// "agent-browser-" and 24 lowercase hex digits: the first 12 bytes of SHA-256 of the chat id.
[[nodiscard]] std::string agent_browser_label(const std::string& chat_id);

// Opens `address` in the chat's view, creating the view when there is none.
std::expected<void, std::string> webview_browser_open(WebviewBrowserState& state, const std::string& chat_id,
                                                      const std::string& address, bool allow_blank, bool from_agent);
[[nodiscard]] Json browser_panel_state_of(WebviewBrowserState& state, const std::string& chat_id);
void emit_browser_panel_state(WebviewBrowserState& state, const std::string& chat_id);
// The visibility policy (UI thread).
std::expected<void, std::string> hide_browser_panel(WebviewBrowserState& state, const std::string& chat_id, bool force);
// Posts `hide_browser_panel` without force for the chat; its outcome reaches nobody.
void run_on_main_for_chat(WebviewBrowserState& state, const std::string& chat_id);
void ensure_main_window_shown(WebviewBrowserState& state);
void mark_not_loaded(WebviewBrowserSession& session);
// Why the page the last load was for did not load, if it did not.
[[nodiscard]] std::optional<std::string> load_failure(WebviewBrowserSession& session);
void clear_load_failure(WebviewBrowserSession& session);
// Blocks until the page has loaded or the load wait has passed; never on the UI thread.
void wait_until_loaded(WebviewBrowserState& state, WebviewBrowserSession& session);
[[nodiscard]] bool is_panel_open(WebviewBrowserSession& session);
[[nodiscard]] bool view_exists(WebviewBrowserState& state, const std::string& chat_id);
// The idle watcher's loop: every idle period, the parked views of chats whose agent has been idle
// for the agent's active time are hidden. Runs until the state goes.
void agent_browser_idle_watcher(WebviewBrowserState& state);

// The panel operations behind the commands (UI thread).
std::expected<void, std::string> show_browser_panel(WebviewBrowserState& state, const std::string& chat_id);
std::expected<void, std::string> close_browser_panel(WebviewBrowserState& state, const std::string& chat_id);
std::expected<void, std::string> destroy_browser_panel(WebviewBrowserState& state, const std::string& chat_id);
std::expected<void, std::string> set_browser_panel_bounds(WebviewBrowserState& state, const std::string& chat_id,
                                                          const platform::ViewRect& bounds);

// `BrowserPanelBounds` from the command's argument: an object {x, y, width, height} or four numbers.
[[nodiscard]] std::expected<platform::ViewRect, std::string> read_panel_bounds(const Json& value);

// Registers WebviewBrowserState on the application and the nine browser_panel_* commands.
std::shared_ptr<WebviewBrowserState> register_webview_browser(App& app);
// The host built from the application's shell and views.
[[nodiscard]] WebviewHost webview_host_of(App& app);

// Window operations wait this long for the UI thread; it answers at once unless the loop has ended.
inline constexpr std::chrono::seconds kUiAnswerWait{10};
inline constexpr std::string_view kUiThreadGone = "главный поток приложения не ответил";

// The message for an action that needs the chat's browser when it has none.
inline constexpr std::string_view kBrowserNotOpen = "Браузер ещё не открыт. Сначала вызови browser_open";

template <class T>
std::expected<T, std::string> WebviewBrowserState::on_ui(
    std::function<std::expected<T, std::string>(platform::BrowserViews&)> work) {
  // The work travels by value: a caller that stops waiting leaves nothing dangling behind it.
  auto run = [this, work = std::move(work)]() -> std::expected<T, std::string> {
    platform::BrowserViews* views = host_.views ? host_.views() : nullptr;
    if (views == nullptr) return std::unexpected(std::string("встроенный браузер недоступен в этой сборке"));
    return work(*views);
  };
  if (host_.on_ui_thread && host_.on_ui_thread()) return run();
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<T, std::string>> value;
  };
  auto slot = std::make_shared<Slot>();
  const bool posted = host_.post_to_ui && host_.post_to_ui([slot, run = std::move(run)]() mutable {
    auto value = run();
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->done.notify_all();
  });
  if (!posted) return std::unexpected(std::string(kUiThreadGone));
  std::unique_lock lock(slot->mutex);
  if (!slot->done.wait_for(lock, kUiAnswerWait, [&] { return slot->value.has_value(); })) {
    return std::unexpected(std::string(kUiThreadGone));
  }
  return std::move(*slot->value);
}

}  // namespace nivora::browser
