// The update state, preparation, install now and at exit, the user's quit, and the update commands.
#include "src/auto_update/auto_update.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "src/backend/http_client.hpp"
#include "src/core/app.hpp"
#include "src/lifecycle/exit.hpp"
#include "src/lifecycle/state.hpp"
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
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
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

std::expected<fs::path, std::string> run_install(AutoUpdateState& state, const StagedUpdate& staged) {
  auto updater = state.factory();
  if (!updater) return std::unexpected(updater.error());
  return (*updater)->install(staged.update, staged.package);
}

// After a failed install now: the record and the exit intent are withdrawn so that a new preparation
// starts afresh; the update itself is not put back.
std::string install_failed_cleanup(App& app, AutoUpdateState& state, std::string message) {
  trace("установка не удалась: {}", {message});
  remove_outcome_record();
  withdraw_exit_intent(app);
  state.installing.exchange(false);
  return message;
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

std::expected<json, std::string> prepare_update(AutoUpdateState& state,
                                                const std::function<void(const json&)>& send) {
  if (auto staged = state.staged_update_summary()) return page_json(prepared_json(*staged));
  if (state.downloading.exchange(true)) return std::unexpected(std::string("update download already in progress"));
  DownloadClaim claim{state.downloading};

  auto failed = [](const std::string& text) {
    trace("автообновление: {}", {text});
    return std::unexpected(text);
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

std::expected<json, std::string> install_now(App& app, AutoUpdateState& state, std::string_view reason) {
  UpdateTrigger trigger;
  if (reason == "manual") {
    trigger = UpdateTrigger::manual;
  } else if (reason == "startup") {
    trigger = UpdateTrigger::startup;
  } else {
    return std::unexpected("unknown install reason: " + std::string(reason));
  }
  // Only an install right after launch waits for the user's work; a manual one is the user's choice.
  if (trigger == UpdateTrigger::startup && (state.voice_session_active() || live_tasks(app))) {
    return std::unexpected(std::string("update_busy"));
  }
  auto staged = state.take_staged_update();
  if (!staged) return std::unexpected(std::string("update_not_staged"));
  const std::string& version = staged->update.version;

  write_outcome_record(OutcomeRecord{version, staged->update.current_version, trigger, std::nullopt});
  record_exit_intent(app, "updater_install", version);
  // Without the marker the new version is started again after the install.
  if (state.no_relaunch_marker) {
    std::error_code ignored;
    fs::remove(*state.no_relaunch_marker, ignored);
  }
  trace("ставлю {} ({})", {version, reason});

  auto installed = run_install(state, *staged);
  if (!installed) return std::unexpected(install_failed_cleanup(app, state, installed.error()));
  // Installed and switched: the new program takes this process over. The record stays, so the next
  // start reports the install whether or not the restart happens now.
  const std::string failure = state.restart(*installed);
  trace("перезапуск после установки не удался: {}", {failure});
  // This process goes on running the old program until the user quits: an end before that is not
  // the install's, so the exit intent is withdrawn.
  withdraw_exit_intent(app);
  return std::unexpected("обновление " + version + " установлено, но перезапуск не удался: " + failure +
                         ". Новая версия запустится при следующем старте.");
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
  OutcomeRecord record{version, app.context().config.version, UpdateTrigger::exit, std::nullopt};
  write_outcome_record(record);
  record_exit_intent(app, "updater_install", version);
  for (const auto& window : app.context().config.windows) app.shell().hide_window(window.label);
  trace("ставлю {} при выходе", {version});

  auto installed = run_install(*state, *staged);
  if (installed) return;  // the process ends with the exit; the marker keeps it closed
  trace("установка при выходе не удалась: {}", {installed.error()});
  drop_marker();
  record.error = installed.error();
  write_outcome_record(record);
}

UpdaterConfig updater_config_for(const App& app, bool seams_built) {
  const AppConfig& config = app.context().config;
  UpdaterConfig updater;
  updater.endpoint = config.updater.endpoints.empty() ? std::string() : config.updater.endpoints.front();
  updater.public_key = config.updater.pubkey;
  updater.current_version = config.version;
  std::error_code ec;
  updater.running_executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) updater.install_root = install_root_of(updater.running_executable);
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
    state = std::make_shared<AutoUpdateState>(
        [&app]() { return Updater::create(updater_config_for(app)); },
        [&app](const fs::path& program) { return exec_program(program, app.launch().arguments); });
  }
  app.states().manage(state);
  auto& commands = app.commands();
  commands.set_body("auto_update_prepare", [&app, state](const CommandArgs& args, const CommandContext& context) {
    const json channel = args.json("onEvent");
    auto reply = prepare_update(
        *state, [&](const json& message) { app.send_to_channel(context.window_label, channel, message); });
    if (!reply) return command_error(reply.error());
    return CommandReply(std::move(*reply));
  });
  commands.set_body("auto_update_install_now", [&app, state](const CommandArgs& args, const CommandContext&) {
    auto reply = install_now(app, *state, args.string("reason"));
    if (!reply) return command_error(reply.error());
    return CommandReply(std::move(*reply));
  });
  commands.set_body("auto_update_set_exit_policy", [state](const CommandArgs& args, const CommandContext&) {
    state->allowed_by_ui.exchange(args.boolean("allowed"));
    return CommandReply(json());
  });
  commands.set_body("auto_update_take_outcome", [&app](const CommandArgs&, const CommandContext&) {
    auto outcome = take_update_outcome(app.context().config.version);
    if (!outcome) return CommandReply(json());
    return CommandReply(page_json(outcome_reply(*outcome)));
  });
  // The user's own quit lets a staged update install at exit, which runs last on the way out.
  if (auto steps = app.states().get<lifecycle::ExitSteps>()) {
    steps->on_user_exit([state] { state->user_exit.exchange(true); });
    steps->after_final_exit([&app] { install_at_exit(app); });
  }
}

}  // namespace nivora::auto_update
