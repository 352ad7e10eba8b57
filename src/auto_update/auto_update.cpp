// The update state, preparation, install now and at exit, the user's quit, and the update commands.
#include "src/auto_update/auto_update.hpp"

#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>

#include "src/backend/http_client.hpp"
#include "src/core/app.hpp"
#include "src/lifecycle/exit.hpp"
#include "src/lifecycle/state.hpp"
#include "src/lifecycle/watchdog.hpp"
#include "src/platform/detached_launcher.hpp"
#include "tools/panic.hpp"
#include "tools/test_seams.hpp"
#include "tools/trace.hpp"

namespace nivora::auto_update {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kScope = "update";

// Formats a trace text with "{}" placeholders filled in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string text;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "{}" && value != values.end()) {
      text += *value++;
      ++i;
    } else {
      text += pattern[i];
    }
  }
  return text;
}

void trace(std::string_view pattern, std::initializer_list<std::string_view> values) {
  tools::trace_note_line(kScope, fill(pattern, values));
}

// Clears `downloading` whichever way a preparation ends.
struct DownloadClaim {
  std::atomic<bool>& flag;
  ~DownloadClaim() { flag.exchange(false); }
};

std::string exec_program(const fs::path& program, std::vector<std::string> arguments) {
  if (arguments.empty()) arguments.emplace_back();
  arguments[0] = program.string();
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The new version starts with the standard streams only: every other descriptor (backend
  // connections, the test channel's port) is closed by the exec, and stays usable if the exec fails.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

// waitid's id type for a pidfd (P_PIDFD of the kernel's headers; the C library's enumeration lacks it).
constexpr int kPidfdIdType = 3;

// Ends the web engine's processes (children of this process running WebKit's programs) and reaps
// them: a replaced process image neither knows nor waits for them, so they would stay as zombies.
void end_web_processes() {
  for (const std::uint32_t pid : lifecycle::own_children()) {
    std::error_code exe_error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", exe_error);
    if (exe_error || !exe.filename().string().starts_with("WebKit")) continue;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) continue;
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    ::close(pidfd);
  }
}

// The real restart: on the UI thread (so the web engine starts no new web process meanwhile), the
// web processes are ended and this process becomes `program`. Returns only when that failed.
std::string replace_process(App& app, const fs::path& program) {
  struct Attempt {
    std::atomic<int> stage{0};  // 0 waiting for the UI thread, 1 replacing, 2 given up
    std::promise<std::string> failure;
  };
  auto attempt = std::make_shared<Attempt>();
  auto failed = attempt->failure.get_future();
  auto replace = [attempt, program, arguments = app.launch().arguments]() mutable {
    int waiting = 0;
    if (!attempt->stage.compare_exchange_strong(waiting, 1)) return;
    end_web_processes();
    tools::trace_note_line(kScope, "запускаю " + program.string());
    attempt->failure.set_value(exec_program(program, std::move(arguments)));
  };
  if (!app.shell().try_post_to_ui(replace)) return "цикл окон уже завершён";
  if (failed.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return failed.get();
  int waiting = 0;
  if (attempt->stage.compare_exchange_strong(waiting, 2)) return "окна не ответили за 10 с";
  return failed.get();
}

bool live_tasks(App& app) {
  auto lifecycle = app.states().get<lifecycle::LifecycleState>();
  return lifecycle && !lifecycle->snapshot().active_tasks.empty();
}

void record_exit_intent(App& app, std::string_view reason, const std::optional<std::string>& detail) {
  if (auto lifecycle = app.states().get<lifecycle::LifecycleState>()) lifecycle->record_exit_intent(reason, detail);
}

// The marker no longer expects an end; the intent's record stays in the log.
void withdraw_exit_intent(App& app) {
  if (auto lifecycle = app.states().get<lifecycle::LifecycleState>()) lifecycle->refresh_marker();
}

std::expected<fs::path, UpdateError> run_install(AutoUpdateState& state, const StagedUpdate& staged,
                                                 UpdateTrigger when) {
  auto updater = state.factory();
  if (!updater) return std::unexpected(updater.error());
  return (*updater)->install(staged.update, staged.package, when);
}

// The root of an installed program `<root>/versions/<version>/nivora`.
InstallRoot root_of_program(const fs::path& program) {
  return InstallRoot(program.parent_path().parent_path().parent_path());
}

// Starts the guard of a trial start: `<folder>/native-host` watches the process `watched` and, if it
// ends before the update came up, records the failure and starts the app again.
void start_guard(platform::DetachedLauncher& launcher, const fs::path& folder, const ProcessIdentity& watched,
                 const InstallRoot& root, const TrialRecord& trial, const std::vector<std::string>& arguments) {
  const std::vector<std::string> relaunch(arguments.empty() ? arguments.begin() : arguments.begin() + 1,
                                          arguments.end());
  const auto argv = guard_command(folder / kGuardProgram, watched, root, trial.version, relaunch);
  auto started = launcher.launch(argv, platform::DetachedLauncher::Breakaway::own_scope);
  if (!started) started = launcher.launch(argv, platform::DetachedLauncher::Breakaway::none);
  if (!started) {
    trace("страж пробного запуска {} не запущен: {}", {trial.version, started.error()});
  }
}

// Install now: the new version takes this process over, and that start is its trial, watched by a
// guard. This run's exit is recorded first (the new run judges it an announced, clean exit) and its
// exit watchdog ended (the new run starts its own). Returns only when the new version did not start;
// it is then recorded as failed and this version runs on as before.
std::string replace_with_update(App& app, AutoUpdateState& state, const fs::path& program) {
  const InstallRoot root = root_of_program(program);
  auto trial = root.trial();
  const auto self = process_identity(static_cast<std::uint32_t>(::getpid()));
  if (trial && self) {
    trial->started_by = *self;
    if (auto written = root.write_trial(*trial); !written) {
      trace("проба не записана: {}", {written.error()});
    } else if (auto launcher = app.services().launcher; launcher && lifecycle::executable_folder()) {
      start_guard(*launcher, *lifecycle::executable_folder(), *self, root, *trial, app.launch().arguments);
    }
  }
  auto lifecycle = app.states().get<lifecycle::LifecycleState>();
  if (lifecycle)
    lifecycle::record_run_event(*lifecycle, platform::RunEvent{platform::RunEvent::Kind::exit, std::nullopt});
  const bool watchdog_ended = lifecycle::end_exit_watchdog();

  const std::string failure = state.restart(program);

  if (trial && self) fail_trial(root, *trial, "не запускается: " + failure);
  if (lifecycle) lifecycle->update([](lifecycle::ProcessMarker& m) { m.clean_exit = false; });
  if (auto launcher = app.services().launcher; watchdog_ended && lifecycle && launcher) {
    lifecycle::spawn_exit_watchdog(lifecycle->snapshot(), *launcher, lifecycle::executable_folder());
  }
  return failure;
}

// After a failed install now: the record and the exit intent are withdrawn so that a new preparation
// starts afresh; the update itself is not put back.
UpdateError install_failed_cleanup(App& app, AutoUpdateState& state, UpdateError failure) {
  trace("установка не удалась: {}", {failure.message});
  remove_outcome_record();
  withdraw_exit_intent(app);
  state.installing.exchange(false);
  return failure;
}

CommandReply update_refused(const UpdateError& failure) {
  return command_error(failure.code, failure.message);
}

}  // namespace

nlohmann::ordered_json prepared_json(const PreparedUpdate& prepared) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = prepared.version;
  out["currentVersion"] = prepared.current_version;
  return out;
}

AutoUpdateState::AutoUpdateState(UpdaterFactory factory_in, Restarter restart_in)
    : factory(std::move(factory_in)), restart(std::move(restart_in)) {}

std::optional<PreparedUpdate> AutoUpdateState::staged_update_summary() const {
  std::lock_guard lock(mutex_);
  if (!staged_) return std::nullopt;
  return PreparedUpdate{staged_->update.version, staged_->update.current_version};
}

bool AutoUpdateState::has_staged() const {
  std::lock_guard lock(mutex_);
  return staged_.has_value();
}

void AutoUpdateState::store(StagedUpdate update) {
  std::lock_guard lock(mutex_);
  staged_ = std::move(update);
}

std::optional<StagedUpdate> AutoUpdateState::take_out() {
  std::lock_guard lock(mutex_);
  return std::exchange(staged_, std::nullopt);
}

std::optional<StagedUpdate> AutoUpdateState::take_staged_update() {
  if (installing.exchange(true)) return std::nullopt;
  auto update = take_out();
  if (!update) installing.exchange(false);
  return update;
}

std::expected<json, UpdateError> prepare_update(AutoUpdateState& state, const std::function<void(const json&)>& send) {
  if (auto staged = state.staged_update_summary()) return page_json(prepared_json(*staged));
  if (state.downloading.exchange(true)) {
    return std::unexpected(UpdateError{std::string(kUpdateInProgress), "update download already in progress"});
  }
  DownloadClaim claim{state.downloading};

  auto failed = [](const UpdateError& failure) {
    trace("автообновление: {}", {failure.message});
    return std::unexpected(failure);
  };
  auto updater = state.factory();
  if (!updater) return failed(updater.error());
  auto found = (*updater)->check();
  if (!found) return failed(found.error());
  if (!*found) return json();
  const UpdateDescription& update = **found;

  bool started = false;
  DownloadProgress progress;
  progress.on_chunk = [&](std::size_t length, std::optional<std::uint64_t> declared) {
    if (!started) {
      started = true;
      send(json{{"event", "Started"},
                {"data", {{"contentLength", declared ? json(*declared) : json()}, {"version", update.version}}}});
    }
    send(json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
  };
  progress.on_finished = [&] { send(json{{"event", "Finished"}}); };
  auto package = (*updater)->download(update, progress);
  if (!package) return failed(package.error());

  trace("пакет {} скачан и проверен", {update.version});
  const PreparedUpdate prepared{update.version, update.current_version};
  state.store(StagedUpdate{update, std::move(*package)});
  return page_json(prepared_json(prepared));
}

std::expected<json, UpdateError> install_now(App& app, AutoUpdateState& state, std::string_view reason) {
  UpdateTrigger trigger;
  if (reason == "manual") {
    trigger = UpdateTrigger::manual;
  } else if (reason == "startup") {
    trigger = UpdateTrigger::startup;
  } else {
    return std::unexpected(UpdateError{std::string(kUpdateFailed), "unknown install reason: " + std::string(reason)});
  }
  // Only an install right after launch waits for the user's work; a manual one is the user's choice.
  if (trigger == UpdateTrigger::startup && (state.voice_session_active() || live_tasks(app))) {
    return std::unexpected(UpdateError{std::string(kUpdateBusy), std::string(kUpdateBusy)});
  }
  auto staged = state.take_staged_update();
  if (!staged) return std::unexpected(UpdateError{std::string(kUpdateNotStaged), std::string(kUpdateNotStaged)});
  const std::string& version = staged->update.version;

  write_outcome_record(OutcomeRecord{version, staged->update.current_version, trigger, std::nullopt, std::nullopt});
  record_exit_intent(app, "updater_install", version);
  // Without the marker the new version is started again after the install.
  if (state.no_relaunch_marker) {
    std::error_code ignored;
    fs::remove(*state.no_relaunch_marker, ignored);
  }
  trace("ставлю {} ({})", {version, reason});

  auto installed = run_install(state, *staged, trigger);
  if (!installed) return std::unexpected(install_failed_cleanup(app, state, installed.error()));
  // Installed: the new program takes this process over, and the next start reads the record.
  const std::string failure = replace_with_update(app, state, *installed);
  // Still here: the new version could not be started. This process runs on as the old version, the
  // new one is not offered again, and the page hears why at once.
  return std::unexpected(install_failed_cleanup(
      app, state,
      UpdateError{std::string(kUpdateFailed), "обновление " + version + " установлено, но не запускается: " + failure +
                                                  "; работает " + staged->update.current_version}));
}

std::string exit_facts_text(const ExitInstallFacts& f) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return std::string("ExitFacts { staged: ") + flag(f.staged) + ", allowed_by_ui: " + flag(f.allowed_by_ui) +
         ", user_exit: " + flag(f.user_exit) + ", requires_user_exit: " + flag(f.requires_user_exit) +
         ", installing: " + flag(f.installing) + ", active_tasks: " + flag(f.active_tasks) + " }";
}

void install_at_exit(App& app) {
  auto state = app.states().get<AutoUpdateState>();
  if (!state) return;
  ExitInstallFacts facts;
  facts.staged = state->has_staged();
  facts.allowed_by_ui = state->allowed_by_ui.load();
  facts.user_exit = state->user_exit.load();
  facts.installing = state->installing.load();
  facts.active_tasks = live_tasks(app);
  if (!facts.staged) return;
  if (!facts.allowed_by_ui || !(facts.user_exit || !facts.requires_user_exit) || facts.installing ||
      facts.active_tasks) {
    trace("при выходе не ставлю: {}", {exit_facts_text(facts)});
    return;
  }

  // The user quit: the installer must leave the application closed.
  const auto& marker = state->no_relaunch_marker;
  if (!marker) {
    trace("при выходе не ставлю: {}", {kNoAppFolder});
    return;
  }
  {
    std::ofstream out(*marker, std::ios::binary | std::ios::trunc);
    out << "1";
    out.flush();
    if (!out) {
      trace("при выходе не ставлю: метка {}: {}", {marker->string(), std::strerror(errno)});
      return;
    }
  }
  auto drop_marker = [&] {
    std::error_code ignored;
    fs::remove(*marker, ignored);
  };
  if (state->installing.exchange(true)) {
    drop_marker();
    return;
  }
  auto staged = state->take_out();
  if (!staged) {
    state->installing.exchange(false);
    drop_marker();
    return;
  }
  const std::string& version = staged->update.version;
  OutcomeRecord record{version, app.context().config.version, UpdateTrigger::exit, std::nullopt, std::nullopt};
  write_outcome_record(record);
  record_exit_intent(app, "updater_install", version);
  for (const auto& window : app.context().config.windows) app.shell().hide_window(window.label);
  trace("ставлю {} при выходе", {version});

  auto installed = run_install(*state, *staged, UpdateTrigger::exit);
  if (installed) return;  // the process ends; the next start runs the new version on trial
  trace("установка при выходе не удалась: {}", {installed.error().message});
  drop_marker();
  record.error = installed.error().message;
  record.error_code = installed.error().code;
  write_outcome_record(record);
}

std::optional<fs::path> begin_update_start(const StartContext& start) {
  auto trial = start.root.trial();
  if (!trial) return std::nullopt;
  auto guard = [&](const fs::path& folder) {
    if (start.launcher != nullptr)
      start_guard(*start.launcher, folder, start.self, start.root, *trial, start.arguments);
  };
  if (trial->version == start.running_version) {
    // Started by the program that installed it, or by the start of the version before it: that one
    // has its guard watching already.
    if (trial->started_by == start.self) return std::nullopt;
    // Started some other way (its folder's program run by hand): this start is the trial.
    trial->started_by = start.self;
    if (auto written = start.root.write_trial(*trial); !written) {
      trace("проба не записана: {}", {written.error()});
      return std::nullopt;
    }
    const fs::path before = start.root.path() / "versions" / trial->previous;
    std::error_code ec;
    guard(fs::is_regular_file(before / kGuardProgram, ec) ? before : start.own_folder);
    return std::nullopt;
  }
  if (trial->previous != start.running_version) {
    trace("проба версии {} снята: запущена версия {}", {trial->version, start.running_version});
    start.root.clear_trial();
    return std::nullopt;
  }
  if (trial->started_by) {
    // An earlier start of the update never came up, and nobody saw it end.
    fail_trial(start.root, *trial, "её прошлый запуск не дошёл до окна");
    return std::nullopt;
  }
  trial->started_by = start.self;
  if (auto written = start.root.write_trial(*trial); !written) {
    trace("проба не записана: {}", {written.error()});
    return std::nullopt;
  }
  guard(start.own_folder);
  trace("запускаю обновление {} на пробу", {trial->version});
  return start.root.program_of(trial->version);
}

void update_start_failed(const StartContext& start, const std::string& why) {
  if (auto trial = start.root.trial(); trial && trial->started_by == start.self) {
    fail_trial(start.root, *trial, "не запускается: " + why);
  }
}

void reap_inherited_children() {
  for (const std::uint32_t child : lifecycle::own_children()) {
    const auto pid = static_cast<pid_t>(child);
    try {
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      return;
    }
  }
}

void start_update_if_due(std::string_view running_version, const std::vector<std::string>& arguments,
                         platform::DetachedLauncher* launcher) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const auto root = install_root_of(exe);
  const auto self = process_identity(static_cast<std::uint32_t>(::getpid()));
  if (!root || !self) return;
  const StartContext start{
      InstallRoot(*root), std::string(running_version), *self, arguments, exe.parent_path(), launcher};
  const auto next = begin_update_start(start);
  if (!next) return;
  update_start_failed(start, exec_program(*next, arguments));
}

UpdaterConfig updater_config_for(const App& app, bool seams_built) {
  const AppConfig& config = app.context().config;
  UpdaterConfig updater;
  updater.endpoint = config.updater.endpoints.empty() ? std::string() : config.updater.endpoints.front();
  updater.public_key = config.updater.pubkey;
  updater.current_version = config.version;
  std::error_code ec;
  updater.running_executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    updater.install_root = install_root_of(updater.running_executable);
    updater.installed_by_package = installed_by_package(updater.running_executable);
  }
  // A test build's end-to-end runs may point the updater at a host on this machine, with that host's
  // key. The program a user runs knows only the configured host and key.
  if (const auto endpoint = tools::test_switch("NIVORA_UPDATE_ENDPOINT", seams_built)) {
    const auto parts = backend::parse_url_parts(*endpoint);
    if (parts && (parts->host == "127.0.0.1" || parts->host == "[::1]" || parts->host == "localhost")) {
      updater.endpoint = *endpoint;
      updater.allow_loopback_http = true;
      if (auto key = tools::test_switch("NIVORA_UPDATE_PUBKEY", seams_built)) updater.public_key = *key;
    }
  }
  return updater;
}

void register_auto_update(App& app, std::shared_ptr<AutoUpdateState> state) {
  if (!state) {
    state =
        std::make_shared<AutoUpdateState>([&app]() { return Updater::create(updater_config_for(app)); },
                                          [&app](const fs::path& program) { return replace_process(app, program); });
  }
  app.states().manage(state);
  auto& commands = app.commands();
  commands.set_body("auto_update_prepare", [&app, state](const CommandArgs& args, const CommandContext& context) {
    const json channel = args.json("onEvent");
    auto reply = prepare_update(
        *state, [&](const json& message) { app.send_to_channel(context.window_label, channel, message); });
    if (!reply) return update_refused(reply.error());
    return CommandReply(std::move(*reply));
  });
  commands.set_body("auto_update_install_now", [&app, state](const CommandArgs& args, const CommandContext&) {
    auto reply = install_now(app, *state, args.string("reason"));
    if (!reply) return update_refused(reply.error());
    return CommandReply(std::move(*reply));
  });
  commands.set_body("auto_update_set_exit_policy", [state](const CommandArgs& args, const CommandContext&) {
    const bool allowed = args.boolean("allowed");
    state->allowed_by_ui.exchange(allowed);
    trace("установка при выходе {} страницей", {allowed ? "разрешена" : "запрещена"});
    return CommandReply(json());
  });
  commands.set_body("auto_update_take_outcome", [&app, state](const CommandArgs&, const CommandContext&) {
    // The record of an install under way belongs to the program it starts, not to this one's page.
    if (state->installing.load()) return CommandReply(json());
    auto outcome = take_update_outcome(app.context().config.version);
    if (!outcome) return CommandReply(json());
    return CommandReply(page_json(outcome_reply(*outcome)));
  });
  // The user's own quit lets a staged update install at exit, which runs last on the way out.
  if (auto steps = app.states().get<lifecycle::ExitSteps>()) {
    steps->on_user_exit([state] { state->user_exit.exchange(true); });
    steps->after_final_exit([&app] { install_at_exit(app); });
  }
  // An update on trial has come up once its page reports ready: it becomes the current version.
  if (auto lifecycle = app.states().get<lifecycle::LifecycleState>()) {
    lifecycle->on_first_ui_ready([&app] {
      const auto root = updater_config_for(app).install_root;
      if (!root) return;
      auto healthy = [root = *root, version = app.context().config.version] {
        (void)mark_healthy(InstallRoot(root), version);
      };
      try {
        tools::spawn_named_thread("update-healthy", healthy).detach();
      } catch (const std::system_error&) {
        healthy();
      }
    });
  }
}

}  // namespace nivora::auto_update
