// AutoUpdateState and the update commands: preparation (check, download with progress on the page's
// channel, verification, staging in memory), install now, the exit policy, install at exit, and the
// outcome of the last install.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/auto_update/outcome.hpp"
#include "src/auto_update/updater.hpp"
#include "tools/test_seams.hpp"

namespace nivora {
class App;
}

namespace nivora::platform {
class DetachedLauncher;
}

namespace nivora::auto_update {

struct StagedUpdate {
  UpdateDescription update;
  std::string package;  // the whole verified package, kept in memory until it is installed
};

// The reply of a successful preparation: {"version", "currentVersion"}.
struct PreparedUpdate {
  std::string version;
  std::string current_version;
};
[[nodiscard]] nlohmann::ordered_json prepared_json(const PreparedUpdate& prepared);

using UpdaterFactory = std::function<std::expected<std::shared_ptr<Updater>, UpdateError>()>;
// Replaces the running program with `program` (the real one ends the web engine's processes first);
// returns only when that failed, with the reason.
using Restarter = std::function<std::string(const std::filesystem::path& program)>;

class AutoUpdateState {
 public:
  AutoUpdateState(UpdaterFactory factory, Restarter restart);

  [[nodiscard]] std::optional<PreparedUpdate> staged_update_summary() const;
  [[nodiscard]] bool has_staged() const;
  // Stores a verified update, replacing one found there.
  void store(StagedUpdate update);
  // One install per process: claims `installing` and takes the update out; nothing when another
  // install has begun or nothing is staged (then `installing` is cleared again).
  [[nodiscard]] std::optional<StagedUpdate> take_staged_update();
  // Takes the update out without touching `installing` (install at exit claims the flag itself).
  [[nodiscard]] std::optional<StagedUpdate> take_out();

  std::atomic<bool> allowed_by_ui{false};
  std::atomic<bool> user_exit{false};
  std::atomic<bool> downloading{false};
  std::atomic<bool> installing{false};

  const UpdaterFactory factory;
  const Restarter restart;
  // Whether a voice dictation session runs; the voice subsystem sets it when it exists.
  std::function<bool()> voice_session_active = [] { return false; };
  // `update-no-relaunch` next to the executable (none when its folder is unknown).
  std::optional<std::filesystem::path> no_relaunch_marker = no_relaunch_marker_path();

 private:
  mutable std::mutex mutex_;  // guards `staged_` only, never held across the network or an install
  std::optional<StagedUpdate> staged_;
};

// auto_update_prepare: the reply (null, the PreparedUpdate, or the failure); `send` receives the
// DownloadEvent messages in order.
[[nodiscard]] std::expected<nlohmann::json, UpdateError> prepare_update(
    AutoUpdateState& state, const std::function<void(const nlohmann::json&)>& send);

// auto_update_install_now ("startup" or "manual"). Returns only when the install did not end the process.
[[nodiscard]] std::expected<nlohmann::json, UpdateError> install_now(App& app, AutoUpdateState& state,
                                                                     std::string_view reason);

// Install at exit, from the shell's final exit event; reports only through the trace.
void install_at_exit(App& app);

// The six facts on which install at exit decides, and their trace text.
struct ExitInstallFacts {
  bool staged = false;
  bool allowed_by_ui = false;
  bool user_exit = false;
  bool requires_user_exit = true;
  bool installing = false;
  bool active_tasks = false;
};
[[nodiscard]] std::string exit_facts_text(const ExitInstallFacts& facts);

// How a program in an install root begins, before any window: the update on trial and who starts it.
struct StartContext {
  InstallRoot root;
  std::string running_version;
  ProcessIdentity self;
  std::vector<std::string> arguments;              // this process's, its program first
  std::filesystem::path own_folder;                // the running program's folder
  platform::DetachedLauncher* launcher = nullptr;  // starts the guard; none starts no guard
};

// The update on trial that this start runs in its place (this process then becomes it), when this is
// the version it was installed from and nobody has started it yet; a guard then watches that start.
// Also: a trial start of this very version gets a guard when it has none; an update whose earlier
// start never came up (and whose end nobody saw) is recorded as failed; a trial of a third version is
// dropped. Nothing otherwise.
[[nodiscard]] std::optional<std::filesystem::path> begin_update_start(const StartContext& start);
// The update could not be started (`why`): recorded as failed, this version runs on.
void update_start_failed(const StartContext& start, const std::string& why);
// A process that another program replaced (an update's exec) keeps that program's children (the
// guard of the update's start, programs it started for the user) without knowing them: each is waited
// for, so none stays a zombie. Called first thing, before this program starts children of its own.
void reap_inherited_children();
// The two above for this process: does nothing outside an install root; returns only when this
// process goes on as itself.
void start_update_if_due(std::string_view running_version, const std::vector<std::string>& arguments,
                         platform::DetachedLauncher* launcher);

// Registers AutoUpdateState (by default with the updater built from the configuration and a restart
// that executes the new program), the update commands, and the update's steps on the exit path (the
// lifecycle is registered first).
void register_auto_update(App& app, std::shared_ptr<AutoUpdateState> state = nullptr);

// The updater's settings as this run sees them: the configuration, or in a test build under NIVORA_E2E
// the loopback test host and key of NIVORA_UPDATE_ENDPOINT and NIVORA_UPDATE_PUBKEY (`seams_built`
// false gives the release program's settings).
[[nodiscard]] UpdaterConfig updater_config_for(const App& app, bool seams_built = tools::test_seams_built());

}  // namespace nivora::auto_update
