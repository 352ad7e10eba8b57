// The worker browser's process, its line protocol, its time limits and restarts, and its two commands.
#include "src/browser/browser_worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/modules.hpp"
#include "src/core/app.hpp"
#include "src/lifecycle/exit.hpp"
#include "tools/data_folder.hpp"
#include "tools/panic.hpp"
#include "tools/process.hpp"
#include "tools/tool_reply.hpp"

// POSIX leaves it to the program to declare this variable. It must stand outside the namespace to
// name the C library's own.
extern char** environ;

namespace nivora::browser {

namespace {

std::string system_error(int error) {
  return std::strerror(error);
}

// When the program's folder cannot be found, the script is looked for relative to the current
// folder.
std::filesystem::path executable_folder() {
  auto folder = base::program_folder();
  return folder ? *folder : std::filesystem::path(".");
}

// Without the folder there is no text, and each caller decides what that means: worker_environment
// leaves the variable out, status() reports null.
std::optional<std::string> folder_text(std::string_view name) {
  auto folder = tools::data_subdir(name);
  if (!folder) return std::nullopt;
  return folder->string();
}

// The worker's environment: the application's own, with the browser variables set (and the CDP
// address removed when there is none).
std::vector<std::string> worker_environment(const BrowserSettings& settings) {
  static constexpr std::string_view kOurs[] = {
      "NIVORA_BROWSER_MODE=", "NIVORA_BROWSER_PROFILE=", "NIVORA_BROWSER_SHOTS=", "NIVORA_BROWSER_CDP="};
  std::vector<std::string> environment;
  // Inherited values of these variables are dropped first, so the worker never sees a name twice
  // or a stale value. The prefixes end in "=", so a longer name such as NIVORA_BROWSER_MODE_X is
  // passed on untouched.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool ours = false;
    for (const auto prefix : kOurs) ours = ours || text.starts_with(prefix);
    if (!ours) environment.emplace_back(text);
  }
  environment.push_back("NIVORA_BROWSER_MODE=" + std::string(browser_mode_name(settings.mode)));
  if (auto profile = folder_text("browser-profile")) environment.push_back("NIVORA_BROWSER_PROFILE=" + *profile);
  if (auto shots = folder_text("screenshots")) environment.push_back("NIVORA_BROWSER_SHOTS=" + *shots);
  if (settings.cdp_url) {
    std::string cdp = *settings.cdp_url;
    // Trims the address: for "  ab " first is 2 and last is 3, so substr(2, 2) gives "ab". A text
    // of blanks alone becomes empty and counts as no address.
    const auto first = cdp.find_first_not_of(" \t\r\n\f\v");
    const auto last = cdp.find_last_not_of(" \t\r\n\f\v");
    cdp = first == std::string::npos ? "" : cdp.substr(first, last - first + 1);
    if (!cdp.empty()) environment.push_back("NIVORA_BROWSER_CDP=" + cdp);
  }
  return environment;
}

// Reads the worker's output line by line into the channel until it ends; then closes the pipe.
void read_lines(int fd, std::shared_ptr<void> keep, std::function<void(BrowserWorker::Line)> push,
                std::function<void()> end) {
  (void)keep;
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      push(BrowserWorker::Line{std::nullopt, system_error(errno)});
      break;
    }
    if (got == 0) {
      // Output that ends without a line feed still counts as a line, so a final reply is not lost.
      if (!pending.empty()) push(BrowserWorker::Line{std::move(pending), std::nullopt});
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    // One read may bring several lines or a part of one. From "a\nb\nc" the lines "a" and "b" are
    // pushed, and "c" waits in `pending` for the next read.
    for (std::size_t end_at; (end_at = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end_at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, end_at + 1);
      push(BrowserWorker::Line{std::move(line), std::nullopt});
    }
  }
  ::close(fd);
  // Called after the last push, so whoever waits on the channel learns of the end only once all
  // lines are queued.
  end();
}

}  // namespace

std::string_view browser_mode_name(BrowserMode mode) {
  switch (mode) {
    case BrowserMode::isolated:
      return "isolated";
    case BrowserMode::persistent:
      return "persistent";
    case BrowserMode::builtin:
      return "builtin";
  }
  // Reached only by a value outside the enumeration.
  return "builtin";
}

std::expected<BrowserSettings, std::string> read_browser_settings(const Json& value) {
  if (!value.is_object())
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct BrowserSettings");
  BrowserSettings settings;
  // An absent mode keeps the default, builtin, but a null one is refused as a wrong type. For
  // `cdp_url` below, null means the same as absent.
  if (auto it = value.find("mode"); it != value.end()) {
    if (!it->is_string())
      return std::unexpected(std::string("invalid type: ") + it->type_name() + ", expected a string for field `mode`");
    const std::string& name = it->get_ref<const std::string&>();
    if (name == "isolated") {
      settings.mode = BrowserMode::isolated;
    } else if (name == "persistent") {
      settings.mode = BrowserMode::persistent;
    } else if (name == "builtin") {
      settings.mode = BrowserMode::builtin;
    } else {
      return std::unexpected("unknown variant `" + name + "`, expected one of `isolated`, `persistent`, `builtin`");
    }
  }
  if (auto it = value.find("cdp_url"); it != value.end() && !it->is_null()) {
    if (!it->is_string())
      return std::unexpected(std::string("invalid type: ") + it->type_name() +
                             ", expected a string for field `cdp_url`");
    // Stored as given; the blanks around it are taken off only when the worker's environment is
    // built, so browser_status shows the text as it was set.
    settings.cdp_url = it->get<std::string>();
  }
  return settings;
}

// ---- BrowserWorker ------------------------------------------------------------------------------------

BrowserWorker::~BrowserWorker() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (!reaped_ && pid_ > 0) {
    // A worker is only dropped after its close sequence; one that is still there is ended now.
    kill();
  }
}

std::expected<std::unique_ptr<BrowserWorker>, std::string> BrowserWorker::start(
    const std::string& program, const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
    const std::vector<std::string>& environment) {
  // Standard input is one end of a socket pair: a write to a worker that has gone fails with EPIPE
  // (MSG_NOSIGNAL) instead of raising SIGPIPE in the application.
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    return std::unexpected("Не удалось запустить Node.js для Playwright (" + program + "): " + system_error(errno));
  }
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    // The two close calls may change errno, so the error of pipe2 is kept for the message.
    const int error = errno;
    ::close(input[0]);
    ::close(input[1]);
    return std::unexpected("Не удалось запустить Node.js для Playwright (" + program + "): " + system_error(error));
  }
  ::shutdown(input[0], SHUT_WR);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added. The descriptors were made
  // close-on-exec, but dup2 gives copies without that flag, so 0 and 1 stay open in the worker;
  // they must be in place before everything from 3 up is closed.
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Nothing else of this process passes on: the worker drives a browser that renders any site.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec and the signal mask is inherited too. The worker
  // therefore starts with SIGPIPE at its default and nothing blocked, whatever the calling thread
  // had set.
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Its own process group: a stop kills the worker and the browser it started as one.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The group, default signals and mask set above take effect only through these flags; leaving
  // one out silently drops its setting.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  // argv and envp hold pointers into the caller's strings and no copies, so those strings must
  // stay unchanged until the spawn returns. Both arrays must end in a null pointer.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  ::close(output[1]);
  // posix_spawnp returns the error number itself, so the message uses `spawned` and not errno.
  if (spawned != 0) {
    ::close(input[1]);
    ::close(output[0]);
    return std::unexpected("Не удалось запустить Node.js для Playwright (" + program + "): " + system_error(spawned));
  }
  // The constructor is private, so std::make_unique cannot reach it.
  auto worker = std::unique_ptr<BrowserWorker>(new BrowserWorker());
  worker->pid_ = pid;
  worker->stdin_fd_ = input[1];
  auto channel = worker->channel_;
  // The thread is detached and shares only the channel, never the worker, so the worker may be
  // destroyed while the thread still reads. It ends when no process holds the pipe's write end any
  // more, which is why this process closed its own copy above.
  tools::spawn_named_thread("browser-worker-out", [fd = output[0], channel] {
    read_lines(
        fd, channel,
        [&channel](Line line) {
          std::lock_guard lock(channel->mutex);
          channel->lines.push_back(std::move(line));
          channel->changed.notify_all();
        },
        [&channel] {
          std::lock_guard lock(channel->mutex);
          channel->ended = true;
          channel->changed.notify_all();
        });
  }).detach();
  return worker;
}

// `line` must hold no line feed of its own, or the worker would read it as two requests. A failure
// may come after part of the text has gone out, so the conversation cannot go on after one.
std::expected<void, std::string> BrowserWorker::write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t sent = ::send(stdin_fd_, text.data() + written, text.size() - written, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno, so EPIPE is reported in its place.
    if (sent <= 0) return std::unexpected(system_error(sent < 0 ? errno : EPIPE));
    written += static_cast<std::size_t>(sent);
  }
  return {};
}

BrowserWorker::Wait BrowserWorker::next_line(std::chrono::milliseconds limit, Line& line) {
  std::unique_lock lock(channel_->mutex);
  // The condition is tested under the lock before any waiting, so a line queued earlier is
  // returned at once. On a timeout nothing is taken: a reply that comes later is queued and would
  // be read by the next call of next_line.
  if (!channel_->changed.wait_for(lock, limit, [&] { return !channel_->lines.empty() || channel_->ended; })) {
    return Wait::timed_out;
  }
  // The wait succeeded with no line queued, so the output has ended. Lines queued before the end
  // are handed out first.
  if (channel_->lines.empty()) return Wait::ended;
  line = std::move(channel_->lines.front());
  channel_->lines.pop_front();
  return Wait::line;
}

bool BrowserWorker::exited() {
  if (reaped_) return true;
  int status = 0;
  // WNOHANG makes this a question and not a wait: 0 means the process still runs, its own pid
  // means it has ended and has just been reaped.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) reaped_ = true;
  return reaped_;
}

void BrowserWorker::kill() {
  // The test on pid_ matters for the group signal below: with -1 it would go to process 1, and
  // with 0 to the application's own group. Once the process is reaped its number may belong to
  // another one.
  if (reaped_ || pid_ <= 0) return;
  // The worker's group holds the browser it started; what left the group is found below it.
  tools::kill_process_tree(static_cast<std::uint32_t>(pid_));
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so this blocking wait is for a process already on its way
  // out. A signal to this thread only restarts the wait.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// Takes the worker over and blocks until it is gone, so a caller that must not wait runs it on
// another thread. A null worker is accepted.
void close_playwright_worker(std::unique_ptr<BrowserWorker> worker, std::chrono::milliseconds wait) {
  if (!worker) return;
  // No reply to the close request is read; the sign of success is that the process exits. When the
  // request cannot even be written, the waiting is skipped.
  if (worker->write_line(R"({"action":"close","args":{}})")) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Looks every 50 ms, so a worker that ends early is noticed soon; the default wait of 3000
      // ms gives at most about 60 looks.
      if (worker->exited()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The browser the worker started may outlive a worker that ended by itself: the group goes either way.
  if (worker->exited()) {
    ::kill(-worker->pid(), SIGKILL);
  } else {
    worker->kill();
  }
}

// ---- BrowserState -------------------------------------------------------------------------------------

BrowserState::BrowserState(WorkerSetup setup) : setup_(std::move(setup)) {
  // Only an empty script path is filled in, so a path given by the caller is kept.
  if (setup_.script.empty()) setup_.script = executable_folder() / "scripts" / "browser-worker.mjs";
}

BrowserState::~BrowserState() {
  // Runs on the destroying thread and may take as long as the setup's close_wait.
  close_idle_worker();
}

BrowserMode BrowserState::mode() {
  std::lock_guard lock(settings_mutex_);
  return settings_.mode;
}

BrowserSettings BrowserState::settings() {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void BrowserState::apply(BrowserSettings settings) {
  {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(settings);
  }
  // A worker that is out on a call is not in the slot and cannot be closed here. call() compares
  // this number when it finishes and closes its worker if the number has changed.
  generation_.fetch_add(1);
  std::unique_ptr<BrowserWorker> idle;
  {
    // The worker is only moved out under the lock. Closing it can take seconds, and status() and
    // call() would be held up for that long.
    std::lock_guard lock(worker_mutex_);
    idle = std::move(worker_);
  }
  if (idle) {
    // The lambda owns the worker and must be mutable, because a const capture could not be moved
    // on into the close.
    tools::spawn_named_thread("browser-worker-close", [worker = std::move(idle), wait = setup_.close_wait]() mutable {
      close_playwright_worker(std::move(worker), wait);
    }).detach();
  }
}

Json BrowserState::status() {
  const BrowserSettings current = settings();
  bool running;
  {
    std::lock_guard lock(worker_mutex_);
    running = worker_ != nullptr;
  }
  // An empty slot may also mean that a call has taken the worker out. If call_mutex_ is held, a
  // call is under way and the browser counts as running; try_to_lock finds that out without
  // waiting for the reply.
  if (!running) {
    std::unique_lock call(call_mutex_, std::try_to_lock);
    running = !call.owns_lock();
  }
  Json reply = Json::object();
  reply["mode"] = std::string(browser_mode_name(current.mode));
  reply["cdp_url"] = current.cdp_url ? Json(*current.cdp_url) : Json();
  const auto profile = folder_text("browser-profile");
  reply["profile_dir"] = profile ? Json(*profile) : Json();
  reply["running"] = running;
  return reply;
}

// Reaches only a worker resting in the slot; one that is out on a call is left to that call.
void BrowserState::close_idle_worker() {
  std::unique_ptr<BrowserWorker> idle;
  {
    std::lock_guard lock(worker_mutex_);
    idle = std::move(worker_);
  }
  close_worker(std::move(idle));
}

void BrowserState::close_worker(std::unique_ptr<BrowserWorker> worker) {
  close_playwright_worker(std::move(worker), setup_.close_wait);
}

std::expected<std::unique_ptr<BrowserWorker>, std::string> BrowserState::start_worker(const BrowserSettings& settings) {
  std::error_code ec;
  // With an error code given, exists() does not throw; a path that cannot be examined is reported
  // as not found.
  if (!std::filesystem::exists(setup_.script, ec))
    return std::unexpected("Playwright worker не найден: " + setup_.script.string());
  // The worker runs in the folder above its script's folder: for /app/scripts/browser-worker.mjs
  // that is /app.
  const auto scripts = setup_.script.parent_path();
  const auto cwd = scripts.has_parent_path() ? scripts.parent_path() : std::filesystem::path(".");
  return BrowserWorker::start(setup_.program, {setup_.script.string()}, cwd.empty() ? "." : cwd,
                              worker_environment(settings));
}

std::expected<Json, base::Failure> BrowserState::call(const std::string& action, const Json& args) {
  // Held until the worker has been put back or closed. Requests and replies carry no number to
  // match them by, so two calls at once could take each other's replies.
  std::lock_guard call_lock(call_mutex_);
  const BrowserSettings current = settings();
  const std::uint64_t generation = generation_.load();
  std::unique_ptr<BrowserWorker> worker;
  {
    std::lock_guard lock(worker_mutex_);
    // The worker leaves the slot for the whole call, so worker_mutex_ is not held while the
    // browser works and status() and apply() can go on.
    worker = std::move(worker_);
  }
  // The slot is empty on the first call, after a close and after a worker was given up;
  // close_worker then gets a null pointer and does nothing.
  if (!worker || worker->broken) {
    close_worker(std::move(worker));
    auto started = start_worker(current);
    // The slot stays empty after a failed start, so the next call tries to start a worker again.
    if (!started) return std::unexpected(started.error());
    worker = std::move(*started);
  }

  // Every outcome can return early from this lambda, while the decision to keep or close the
  // worker is made once, below it.
  const auto result = [&]() -> std::expected<Json, base::Failure> {
    const Json request = Json{{"action", action}, {"args", args}};
    // An indent of -1 puts the JSON on one line and line feeds inside strings are escaped, as the
    // framing requires. The replace handler puts a replacement character for bytes that are not
    // UTF-8, where the default one would throw.
    if (auto written = worker->write_line(request.dump(-1, ' ', false, Json::error_handler_t::replace)); !written) {
      worker->broken = true;
      return std::unexpected("Playwright worker недоступен: " + written.error());
    }
    BrowserWorker::Line line;
    switch (worker->next_line(setup_.reply_limit, line)) {
      case BrowserWorker::Wait::timed_out:
        // The late reply could still arrive and be taken as the answer to the next request, so
        // this worker must not be used again.
        worker->broken = true;
        return std::unexpected(base::timed_out(
            "Браузер не ответил за " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(setup_.reply_limit).count()) + " с на " +
            action + ". Браузер будет перезапущен — повтори действие или используй другой подход."));
      case BrowserWorker::Wait::ended:
        worker->broken = true;
        return std::unexpected(std::string("Playwright worker завершился без ответа"));
      case BrowserWorker::Wait::line:
        break;
    }
    if (line.error) {
      worker->broken = true;
      return std::unexpected("Ошибка чтения из Playwright worker: " + *line.error);
    }
    // read_lines fills either the text or the error of a Line, so the text is present once the
    // error has been ruled out.
    const std::string& text = *line.text;
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      worker->broken = true;
      return std::unexpected(std::string("Playwright worker вернул пустой ответ"));
    }
    Json reply;
    try {
      reply = Json::parse(text);
    } catch (const Json::parse_error& error) {
      return std::unexpected("Некорректный ответ Playwright worker: " + std::string(error.what()));
    }
    // Only the boolean true counts as success; 1 or "true" does not. A success without "data"
    // yields null.
    if (reply.is_object() && reply.contains("ok") && reply["ok"] == Json(true)) {
      return reply.contains("data") ? reply["data"] : Json();
    }
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
      // A failure the worker itself reports leaves `broken` unset, so the browser is kept with its
      // open pages for the next call. A reply without a code passes null.
      return std::unexpected(tools::reported_failure(reply["error"].get<std::string>(), reply.value("code", Json())));
    }
    return std::unexpected(std::string("Ошибка Playwright"));
  }();

  // The worker goes back only if it still works and no new settings came in since the call read
  // the generation.
  if (generation_.load() == generation && !worker->broken) {
    std::unique_ptr<BrowserWorker> replaced;
    {
      std::lock_guard lock(worker_mutex_);
      // Only call() fills the slot, and calls run one at a time, so `replaced` is normally null.
      // Whatever comes out is closed after the lock is released.
      replaced = std::exchange(worker_, std::move(worker));
    }
    close_worker(std::move(replaced));
  } else {
    // call_mutex_ is still held here, so the next call cannot start a worker until this one has
    // been closed.
    close_worker(std::move(worker));
  }
  return result;
}

std::shared_ptr<BrowserState> register_browser_worker(App& app) {
  // The commands and hooks below each hold a share of the state, so it lives as long as any of
  // them can still run.
  auto state = std::make_shared<BrowserState>();
  app.states().manage(state);
  app.commands().set_body(
      "browser_status", [state](const CommandArgs&, const CommandContext&) -> CommandReply { return state->status(); });
  app.commands().set_body(
      "browser_set_settings", [state](const CommandArgs& args, const CommandContext&) -> CommandReply {
        auto settings = read_browser_settings(args.json("settings"));
        if (!settings) return command_error(argument_error("browser_set_settings", "settings", settings.error()));
        // Settings are applied only after the whole object was read without error, so a refused
        // one changes nothing and leaves the running worker alone.
        state->apply(std::move(*settings));
        return Json();
      });
  // The worker and its browser do not outlive the work: closed once no task runs, and at the exit. At the
  // exit too it is asked to close first (3 s at most): a browser that is killed loses what its profile
  // had not written yet, such as the cookies of the persistent mode's last pages.
  app.add_last_task_hook(
      [state] { tools::spawn_named_thread("browser-worker-close", [state] { state->close_idle_worker(); }).detach(); });
  // At the exit the close runs on the calling thread, unlike in the hook above: a detached thread
  // could be cut off by the end of the process before the browser has closed.
  if (auto steps = app.states().get<lifecycle::ExitSteps>()) {
    steps->after_final_exit([state] { state->close_idle_worker(); });
  }
  return state;
}

}  // namespace nivora::browser
