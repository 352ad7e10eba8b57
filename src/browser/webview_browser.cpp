// Sessions, opening and navigating, load tracking, the panel state and the visibility policy of the
// in-app browser, and the panel operations behind the chat page's browser_panel_* commands.
#include "src/browser/webview_browser.hpp"

#include <openssl/sha.h>

#include <thread>

#include "src/browser/address.hpp"
#include "src/browser/page_script.hpp"
#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora::browser {

namespace {

// Where a view waits out of sight: alive and drawing, but outside the window's area.
constexpr double kParkedAt = -10000;

// Keeps the panel's size and changes only the position, so the page keeps its layout while out of
// sight. A size of 400 by 600 gives a rectangle at -10000, -10000 of 400 by 600.
platform::ViewRect parked_rect(PanelSize size) {
  return platform::ViewRect{kParkedAt, kParkedAt, size.width, size.height};
}

// Returns a copy made under the lock, because the load handler may replace the string at any
// moment.
std::optional<std::string> read_url(WebviewBrowserSession& session) {
  std::lock_guard lock(session.url_mutex);
  return session.url;
}

void write_url(WebviewBrowserSession& session, std::optional<std::string> url) {
  std::lock_guard lock(session.url_mutex);
  session.url = std::move(url);
}

bool read_loaded(WebviewBrowserSession& session) {
  std::lock_guard lock(session.loaded->mutex);
  return session.loaded->loaded;
}

// Starting a load (false) clears the old failure; finishing one (true) keeps it, so load_failure
// can still tell why the page did not come.
void write_loaded(LoadedFlag& flag, bool loaded) {
  {
    std::lock_guard lock(flag.mutex);
    flag.loaded = loaded;
    if (!loaded) flag.failure.reset();
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  flag.changed.notify_all();
}

// Both callers hold visibility_mutex, which guards last_agent_activity; a new caller must do the
// same. With no activity recorded the agent counts as inactive.
bool agent_active(const WebviewBrowserState& state, const WebviewBrowserSession& session) {
  if (!session.last_agent_activity) return false;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(state.timing().now() - *session.last_agent_activity);
  // Both sides are cut to whole seconds. With a limit of 30 seconds, activity 29.9 seconds ago
  // counts as 29 and is active, while 30.0 is not.
  return elapsed < std::chrono::duration_cast<std::chrono::seconds>(state.timing().agent_active);
}

// The visibility policy's body, on the UI thread.
std::expected<void, std::string> hide_on_ui(WebviewBrowserState& state, platform::BrowserViews& views,
                                            const std::string& chat_id, bool force) {
  auto session = state.session_get(chat_id);
  const std::string label = agent_browser_label(chat_id);
  // No session or no view means there is nothing to hide, which is a success. Callers need not
  // check first.
  if (!session || !views.exists(label)) return {};
  std::lock_guard lock(session->visibility_mutex);
  // Without force a view the person is looking at stays. This lets the watcher and open ask for a
  // hide at any time.
  if (!force && session->visibility == Visibility::shown) return {};
  // While the agent is at work the view is parked instead of hidden, so its page goes on drawing.
  // force does not change this; it only skips the test above.
  if (agent_active(state, *session)) {
    if (session->visibility == Visibility::parked) return {};
    // Moved first and shown second: the other way round, a hidden view would appear for a moment
    // at its old place.
    if (auto placed = views.set_bounds(label, parked_rect(state.panel_size())); !placed) return placed;
    if (auto shown = views.show(label); !shown) return shown;
    // Recorded only after both calls have succeeded, so after a failure the next pass tries again.
    session->visibility = Visibility::parked;
    tools::trace_note_line("agent-browser", label + ": parked");
    return {};
  }
  if (session->visibility == Visibility::hidden) return {};
  if (auto hidden = views.hide(label); !hidden) return hidden;
  session->visibility = Visibility::hidden;
  tools::trace_note_line("agent-browser", label + ": hidden");
  return {};
}

// One lock per chat around a whole open: two first opens of one chat never both create a view, and a
// failed creation never removes the session of a view another open made.
std::mutex& open_lock_of(const std::string& chat_id) {
  // Guards only the table, and only for the lookup. Entries are never erased and each mutex has
  // its own allocation, so the returned reference stays valid after this lock is released.
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(table_mutex);
  auto& slot = locks[chat_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

WebviewBrowserState::WebviewBrowserState(WebviewHost host, WebviewTiming timing)
    : host_(std::move(host)), timing_(std::move(timing)) {}

WebviewBrowserState::~WebviewBrowserState() {
  {
    // The flag is set under the mutex that idle_wait holds while testing it; otherwise the
    // notification could fall between the test and the sleep and be missed.
    std::lock_guard lock(watcher_mutex_);
    stopping_ = true;
  }
  watcher_stop_.notify_all();
  // Joined without the lock, since idle_wait must take it again to return. If the watcher was not
  // started, there is nothing to join.
  if (watcher_.joinable()) watcher_.join();
}

void WebviewBrowserState::start_idle_watcher() {
  // exchange lets exactly one caller through, so repeated or simultaneous calls start one thread.
  if (idle_watcher_started.exchange(true)) return;
  std::lock_guard lock(watcher_mutex_);
  watcher_ = tools::spawn_named_thread("agent-browser-idle", [this] { agent_browser_idle_watcher(*this); });
}

bool WebviewBrowserState::idle_wait() {
  std::unique_lock lock(watcher_mutex_);
  // wait_for returns the predicate's value: false when the interval ran out, which means go on,
  // and true once stopping_ is set, which ends the watcher's loop without waiting out the
  // interval.
  return !watcher_stop_.wait_for(lock, timing_.idle_check, [this] { return stopping_; });
}

// Null when the chat has no session. The shared pointer keeps the session usable even if it is
// removed from the table meanwhile.
std::shared_ptr<WebviewBrowserSession> WebviewBrowserState::session_get(const std::string& chat_id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(chat_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<WebviewBrowserSession> WebviewBrowserState::session_get_or_insert(const std::string& chat_id) {
  std::lock_guard lock(sessions_mutex_);
  auto& slot = sessions_[chat_id];
  if (!slot) slot = std::make_shared<WebviewBrowserSession>();
  return slot;
}

void WebviewBrowserState::session_remove(const std::string& chat_id) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.erase(chat_id);
}

// A copy lets the watcher walk the sessions without holding sessions_mutex_, while others add and
// remove entries.
std::vector<std::pair<std::string, std::shared_ptr<WebviewBrowserSession>>> WebviewBrowserState::sessions_copy() {
  std::lock_guard lock(sessions_mutex_);
  return {sessions_.begin(), sessions_.end()};
}

// Until set_browser_panel_bounds has stored a real size, the default PanelSize is used.
PanelSize WebviewBrowserState::panel_size() {
  std::lock_guard lock(size_mutex_);
  return last_panel_size_.value_or(PanelSize{});
}

void WebviewBrowserState::set_panel_size(PanelSize size) {
  std::lock_guard lock(size_mutex_);
  last_panel_size_ = size;
}

void WebviewBrowserState::sleep(std::chrono::milliseconds duration) const {
  // A sleep given in the timing takes the place of the real one, so waiting can be controlled from
  // outside.
  if (timing_.sleep) {
    timing_.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// The label is worked out from the chat id alone, so no table of labels is needed. Hashing makes
// any id, whatever its length or characters, fit a fixed form.
std::string agent_browser_label(const std::string& chat_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(chat_id.data()), chat_id.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string label = "agent-browser-";
  // Twelve of the 32 digest bytes give 24 hex digits, so a label has 14 + 24 = 38 characters. A
  // byte 0xaf becomes "af".
  for (int i = 0; i < 12; ++i) {
    label += kHex[digest[i] >> 4];
    label += kHex[digest[i] & 0xf];
  }
  return label;
}

// A failed call to the UI counts as no view. webview_browser_open asks by itself because it has to
// report that error.
bool view_exists(WebviewBrowserState& state, const std::string& chat_id) {
  const std::string label = agent_browser_label(chat_id);
  auto found = state.on_ui<bool>(
      [label](platform::BrowserViews& views) -> std::expected<bool, std::string> { return views.exists(label); });
  return found && *found;
}

// Each value is read under its own lock, so the reply may mix moments of a running load. "exists"
// speaks of the session, not of the view.
Json browser_panel_state_of(WebviewBrowserState& state, const std::string& chat_id) {
  auto session = state.session_get(chat_id);
  Json reply = Json::object();
  reply["chatId"] = chat_id;
  reply["exists"] = session != nullptr;
  reply["open"] = session ? is_panel_open(*session) : false;
  const auto url = session ? read_url(*session) : std::nullopt;
  reply["url"] = url ? Json(*url) : Json();
  reply["loaded"] = session ? read_loaded(*session) : false;
  return reply;
}

void emit_browser_panel_state(WebviewBrowserState& state, const std::string& chat_id) {
  const auto& host = state.host();
  // Without a main window, or with no callback to receive it, the state is dropped silently.
  if (!host.main_window_exists || !host.main_window_exists() || !host.emit_panel_state) return;
  host.emit_panel_state(browser_panel_state_of(state, chat_id));
}

std::expected<void, std::string> webview_browser_open(WebviewBrowserState& state, const std::string& chat_id,
                                                      const std::string& address, bool allow_blank, bool from_agent) {
  auto url = check_browser_address(address, allow_blank);
  if (!url) return std::unexpected(url.error());
  // Held to the end of the function, so the existence check and the creation are one step for this
  // chat. Opens of other chats are not held up.
  std::lock_guard whole_open(open_lock_of(chat_id));
  const std::string label = agent_browser_label(chat_id);
  auto exists = state.on_ui<bool>(
      [label](platform::BrowserViews& views) -> std::expected<bool, std::string> { return views.exists(label); });
  if (!exists) return std::unexpected(exists.error());

  if (*exists) {
    auto session = state.session_get_or_insert(chat_id);
    // Kept so that a navigation that cannot start leaves the session describing the page still on
    // screen.
    const auto previous_url = read_url(*session);
    const bool previous_loaded = read_loaded(*session);
    // Reset before navigating: done afterwards, it could wipe out the finished mark of a fast load
    // and leave waiters waiting until their limit.
    write_loaded(*session->loaded, false);
    write_url(*session, address);
    auto navigated = state.on_ui<std::monostate>(
        [label, target = *url](platform::BrowserViews& views) -> std::expected<std::monostate, std::string> {
          if (auto done = views.navigate(label, target); !done) return std::unexpected(done.error());
          return std::monostate{};
        });
    if (!navigated) {
      write_url(*session, previous_url);
      write_loaded(*session->loaded, previous_loaded);
      return std::unexpected("Не удалось перейти на " + address + ": " + navigated.error());
    }
    emit_browser_panel_state(state, chat_id);
    return {};
  }

  // The session comes before the view, because the load handlers below need its flag from the
  // first event on.
  auto session = state.session_get_or_insert(chat_id);
  write_loaded(*session->loaded, false);
  if (!state.host().main_window_exists || !state.host().main_window_exists()) {
    return std::unexpected(std::string("Главное окно приложения не найдено"));
  }
  platform::BrowserViewSpec spec;
  spec.label = label;
  spec.url = *url;
  spec.page_script = page_script_init_script(page_script_source());
  // The view is created out of sight; it comes into the window only when set_browser_panel_bounds
  // places it.
  spec.rect = parked_rect(state.panel_size());
  // The handler holds the chat id and the session's flag; the session itself is looked up each time,
  // since it may have been removed meanwhile.
  spec.on_load = [state_ptr = &state, chat_id, flag = session->loaded](bool finished, const std::string& page_url) {
    // Written through the captured flag even when the session is already gone, so a thread still
    // waiting on that flag wakes up.
    write_loaded(*flag, finished);
    auto current = state_ptr->session_get(chat_id);
    if (!current) return;
    write_url(*current, page_url);
    emit_browser_panel_state(*state_ptr, chat_id);
  };
  // Stores only the reason and leaves the loaded mark to on_load. The handler shares ownership of
  // the flag, so it may run after the session has been removed.
  spec.on_fail = [flag = session->loaded](const std::string&, const std::string& reason) {
    std::lock_guard lock(flag->mutex);
    flag->failure = reason;
  };
  auto created = state.on_ui<std::monostate>(
      [spec = std::move(spec)](platform::BrowserViews& views) -> std::expected<std::monostate, std::string> {
        if (auto done = views.create(spec); !done) return std::unexpected(done.error());
        return std::monostate{};
      });
  if (!created) {
    // Without a view the new session would describe nothing, and browser_panel_state_of would
    // report it as existing.
    state.session_remove(chat_id);
    return std::unexpected("Не удалось встроить браузер в приложение: " + created.error());
  }
  {
    std::lock_guard lock(session->visibility_mutex);
    // Matches the parked rectangle the view was created with. The agent's activity is noted under
    // the same lock, so the idle watcher does not see a parked view with no activity and hide it.
    session->visibility = Visibility::parked;
    if (from_agent) session->last_agent_activity = state.timing().now();
  }
  write_url(*session, address);
  // When the person opens the page and no agent activity is recorded, this pass turns the parked
  // view into a hidden one until the panel places it.
  if (!from_agent) run_on_main_for_chat(state, chat_id);
  emit_browser_panel_state(state, chat_id);
  return {};
}

// Runs the policy through on_ui and returns its error, unlike run_on_main_for_chat, which neither
// waits nor reports.
std::expected<void, std::string> hide_browser_panel(WebviewBrowserState& state, const std::string& chat_id,
                                                    bool force) {
  auto done = state.on_ui<std::monostate>(
      [&state, chat_id, force](platform::BrowserViews& views) -> std::expected<std::monostate, std::string> {
        if (auto hidden = hide_on_ui(state, views, chat_id, force); !hidden) return std::unexpected(hidden.error());
        return std::monostate{};
      });
  if (!done) return std::unexpected(done.error());
  return {};
}

void run_on_main_for_chat(WebviewBrowserState& state, const std::string& chat_id) {
  const auto& host = state.host();
  if (!host.post_to_ui) return;
  (void)host.post_to_ui([&state, chat_id] {
    // Looked up when the posted work runs, not when it is posted, because the views may be gone by
    // then. The state is held by reference and must outlive the posted call.
    platform::BrowserViews* views = state.host().views ? state.host().views() : nullptr;
    if (views != nullptr) (void)hide_on_ui(state, *views, chat_id, false);
  });
}

void ensure_main_window_shown(WebviewBrowserState& state) {
  const auto& host = state.host();
  if (!host.main_window_exists || !host.main_window_exists()) return;
  // Only a definite false counts as invisible; an unknown answer or a missing callback leaves the
  // window alone. The minimized test below treats unknown the same way.
  const bool invisible = host.main_window_visible && host.main_window_visible() == std::optional<bool>(false);
  auto minimized = state.on_ui<bool>([](platform::BrowserViews& views) -> std::expected<bool, std::string> {
    return views.main_window_minimized().value_or(false);
  });
  if ((invisible || (minimized && *minimized)) && host.show_main_window) host.show_main_window();
}

// Call it before the step that starts a load and wait_until_loaded after it. It also clears the
// last failure, through write_loaded.
void mark_not_loaded(WebviewBrowserSession& session) {
  write_loaded(*session.loaded, false);
}

std::optional<std::string> load_failure(WebviewBrowserSession& session) {
  std::lock_guard lock(session.loaded->mutex);
  return session.loaded->failure;
}

// Clears the reason alone; unlike mark_not_loaded, it leaves the loaded mark as it is.
void clear_load_failure(WebviewBrowserSession& session) {
  std::lock_guard lock(session.loaded->mutex);
  session.loaded->failure.reset();
}

// Returns nothing, so a caller who must know whether the load finished or the time ran out has to
// read the flag. The caller also keeps the session alive during the wait.
void wait_until_loaded(WebviewBrowserState& state, WebviewBrowserSession& session) {
  const auto deadline = Clock::now() + state.timing().load_wait;
  std::unique_lock lock(session.loaded->mutex);
  // The deadline is a fixed point in time, so wakeups from a load that starts again do not
  // lengthen the wait.
  session.loaded->changed.wait_until(lock, deadline, [&] { return session.loaded->loaded; });
}

// Tells whether the panel was opened, not whether the view is in sight: the flag is set before the
// first bounds arrive.
bool is_panel_open(WebviewBrowserSession& session) {
  std::lock_guard lock(session.open_mutex);
  return session.open;
}

void agent_browser_idle_watcher(WebviewBrowserState& state) {
  while (state.idle_wait()) {
    for (const auto& [chat_id, session] : state.sessions_copy()) {
      bool idle = false;
      {
        std::lock_guard lock(session->visibility_mutex);
        // Only parked views are of interest: a shown one belongs to the person and a hidden one is
        // done. The lock ends with this block, and hide_on_ui tests everything again, so an agent
        // that becomes active meanwhile keeps its view parked.
        idle = session->visibility == Visibility::parked && !agent_active(state, *session);
      }
      if (idle) run_on_main_for_chat(state, chat_id);
    }
  }
}

std::expected<void, std::string> show_browser_panel(WebviewBrowserState& state, const std::string& chat_id) {
  auto session = state.session_get(chat_id);
  if (!session) return std::unexpected(std::string("Браузерная сессия чата ещё не создана"));
  if (!view_exists(state, chat_id)) return std::unexpected(std::string("Окно браузера чата не найдено"));
  {
    // Only marks the panel open; the view itself appears with the next set_browser_panel_bounds,
    // which ignores bounds while this flag is false.
    std::lock_guard lock(session->open_mutex);
    session->open = true;
  }
  emit_browser_panel_state(state, chat_id);
  return {};
}

std::expected<void, std::string> close_browser_panel(WebviewBrowserState& state, const std::string& chat_id) {
  auto session = state.session_get(chat_id);
  if (!session) return {};
  // Forced, since the view is normally shown at this point. If hiding fails, the panel stays
  // marked open and the close can be tried again.
  if (auto hidden = hide_browser_panel(state, chat_id, true); !hidden) return hidden;
  {
    std::lock_guard lock(session->open_mutex);
    session->open = false;
  }
  emit_browser_panel_state(state, chat_id);
  return {};
}

std::expected<void, std::string> destroy_browser_panel(WebviewBrowserState& state, const std::string& chat_id) {
  const std::string label = agent_browser_label(chat_id);
  auto closed =
      state.on_ui<std::monostate>([label](platform::BrowserViews& views) -> std::expected<std::monostate, std::string> {
        // A missing view is no error, so a session left without one can still be removed.
        if (!views.exists(label)) return std::monostate{};
        if (auto done = views.close(label); !done) return std::unexpected(done.error());
        return std::monostate{};
      });
  if (!closed) return std::unexpected(closed.error());
  // Removed only after the view has closed, so a failure keeps the session for another try. The
  // state sent next then has "exists" false and a null URL.
  state.session_remove(chat_id);
  emit_browser_panel_state(state, chat_id);
  return {};
}

std::expected<void, std::string> set_browser_panel_bounds(WebviewBrowserState& state, const std::string& chat_id,
                                                          const platform::ViewRect& bounds) {
  auto done = state.on_ui<std::monostate>(
      [&state, chat_id, bounds](platform::BrowserViews& views) -> std::expected<std::monostate, std::string> {
        auto session = state.session_get(chat_id);
        const std::string label = agent_browser_label(chat_id);
        if (!session || !views.exists(label)) return std::monostate{};
        // A panel with no room, such as 0 by 0, hides the view. The size is not stored, so
        // panel_size keeps the last real one for parking.
        if (bounds.width < 1 || bounds.height < 1) {
          if (auto hidden = hide_on_ui(state, views, chat_id, true); !hidden) return std::unexpected(hidden.error());
          return std::monostate{};
        }
        // Bounds that arrive after the panel was closed are dropped; otherwise they would bring
        // the view back.
        if (!is_panel_open(*session)) return std::monostate{};
        state.set_panel_size(PanelSize{bounds.width, bounds.height});
        // Taken only here, after the branch above, because hide_on_ui locks the same mutex itself.
        std::lock_guard lock(session->visibility_mutex);
        if (auto placed = views.set_bounds(label, bounds); !placed) return std::unexpected(placed.error());
        if (auto shown = views.show(label); !shown) return std::unexpected(shown.error());
        // Traced only on a change, so resizing a shown view writes no line each time.
        if (session->visibility != Visibility::shown) tools::trace_note_line("agent-browser", label + ": shown");
        session->visibility = Visibility::shown;
        return std::monostate{};
      });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Takes either an array in the order of kKeys or an object with those names. [10, 20, 300, 400]
// gives x 10, y 20, width 300, height 400. Ranges are not checked here; sizes below 1 are dealt
// with in set_browser_panel_bounds.
std::expected<platform::ViewRect, std::string> read_panel_bounds(const Json& value) {
  static constexpr const char* kKeys[] = {"x", "y", "width", "height"};
  double numbers[4] = {};
  if (value.is_array()) {
    if (value.size() != 4) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct BrowserPanelBounds with 4 elements");
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!value[i].is_number())
        return std::unexpected(std::string("invalid type: ") + value[i].type_name() + ", expected f64");
      numbers[i] = value[i].get<double>();
    }
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      // Keys are checked in the order of kKeys and the first problem ends the reading, so one
      // error is reported at a time. Other keys in the object are ignored.
      auto it = value.find(kKeys[i]);
      if (it == value.end()) return std::unexpected(std::string("missing field `") + kKeys[i] + "`");
      if (!it->is_number()) return std::unexpected(std::string("invalid type: ") + it->type_name() + ", expected f64");
      numbers[i] = it->get<double>();
    }
  } else {
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct BrowserPanelBounds");
  }
  return platform::ViewRect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

}  // namespace nivora::browser
