// The wake-word service: settings applied under one lock, the worker restarted only when the switch or
// the microphone changes.
#include "src/wake_word/service.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "src/wake_word/metadata.hpp"
#include "tools/panic.hpp"

namespace nivora::wake_word {

namespace {

using OrderedJson = nlohmann::ordered_json;

WakeWordStatus disabled() {
  return WakeWordStatus{};
}

std::filesystem::path from_env_or(const char* variable, const std::filesystem::path& fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::filesystem::path(value) : fallback;
}

// The error_code overload turns a failed lookup into false instead of an exception, so a file that
// cannot be examined is reported as not found.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::expected<WakeWordPaths, std::string> resolve_wake_word_paths(const ServiceHooks& hooks) {
  auto folder = hooks.resource_folder
                    ? hooks.resource_folder()
                    : std::expected<std::filesystem::path, std::string>(std::unexpected("no resource folder"));
  // The folder is needed even when all three variables are set, because the fallback paths are
  // built from it first.
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path base = *folder / "wakeword";
  WakeWordPaths paths{from_env_or("NIVORA_WAKEWORD_MODEL_PATH", base / "nivora-kws-v1.onnx"),
                      from_env_or("NIVORA_WAKEWORD_METADATA_PATH", base / "nivora-kws-v1.metadata.json"),
                      from_env_or("NIVORA_ONNXRUNTIME_PATH", base / "libonnxruntime.so")};
  if (!regular_file(paths.model)) return std::unexpected("Wake-word model not found: " + paths.model.string());
  if (!regular_file(paths.metadata)) return std::unexpected("Wake-word metadata not found: " + paths.metadata.string());
  if (!regular_file(paths.onnxruntime)) return std::unexpected("ONNX Runtime not found: " + paths.onnxruntime.string());
  return paths;
}

// Destroying a std::thread that is still joinable ends the process, so the worker has to be joined
// before runtime_ goes away.
WakeWordService::~WakeWordService() {
  std::lock_guard lock(mutex_);
  if (runtime_) stop_worker(*runtime_);
}

// Copies the settings into the LiveSettings object shared with the worker, so these three can
// change without a restart. The clamp is repeated here because settings read from the file have
// not been through apply_settings.
void WakeWordService::update_live(Runtime& runtime) {
  runtime.live->sensitivity.store(std::min<std::uint8_t>(runtime.settings.sensitivity, 100));
  {
    std::lock_guard lock(runtime.live->threshold_mutex);
    runtime.live->threshold_override = runtime.settings.threshold_override;
  }
  runtime.live->log_inferences.store(runtime.settings.log_inferences);
}

void WakeWordService::create_runtime() {
  std::lock_guard lock(mutex_);
  if (runtime_) return;
  auto path = hooks_.settings_path();
  if (!path) return;  // without a configuration folder the service keeps working without a runtime
  Runtime& runtime = runtime_.emplace();
  runtime.settings_path = *path;
  runtime.settings = load_wake_word_settings_file(*path);
  update_live(runtime);
  if (!runtime.settings.enabled) return;
  if (auto failed = start(runtime)) {
    // start hands its error back without recording it, and by then the status may already say
    // "starting".
    set_wake_word_status(hooks_.worker, *runtime.status, WakeWordStatus{"error", *failed, {}, {}, {}});
  }
}

// Before create_runtime has set up the runtime, each call reads the file again; with no settings
// path the result is the default settings.
WakeWordSettings WakeWordService::load_settings() {
  std::lock_guard lock(mutex_);
  if (runtime_) return runtime_->settings;
  auto path = hooks_.settings_path();
  if (!path) return {};
  return load_wake_word_settings_file(*path);
}

std::expected<OrderedJson, std::string> WakeWordService::apply_settings(WakeWordSettings settings) {
  settings.sensitivity = std::min<std::uint8_t>(settings.sensitivity, 100);
  if (auto problem = threshold_problem(settings)) return std::unexpected(*problem);
  std::lock_guard lock(mutex_);
  // Without a runtime the settings are only saved: no worker starts, even when they say enabled,
  // and the answer is the disabled status.
  if (!runtime_) {
    auto path = hooks_.settings_path();
    if (!path) return std::unexpected(path.error());
    if (auto saved = save_wake_word_settings(*path, settings); !saved) return std::unexpected(saved.error());
    return status_json(disabled());
  }
  Runtime& runtime = *runtime_;
  // Compared before runtime.settings is overwritten below. A change from sensitivity 50 to 60
  // alone leaves the worker running and reaches it through update_live.
  const bool restart = settings.enabled != runtime.settings.enabled || settings.device_id != runtime.settings.device_id;
  runtime.settings = settings;
  update_live(runtime);
  if (auto saved = save_wake_word_settings(runtime.settings_path, settings); !saved)
    return std::unexpected(saved.error());
  if (restart) {
    // The old thread must be gone before start fills runtime.worker again, since replacing a
    // joinable thread would end the process.
    stop_worker(runtime);
    if (settings.enabled) {
      if (auto failed = start(runtime)) return std::unexpected(*failed);
    } else {
      // Written after the join, so a late "error" from the old thread cannot replace it.
      set_wake_word_status(hooks_.worker, *runtime.status, disabled());
    }
  }
  // mutex_ is taken first and the status mutex second, as in status_snapshot; the opposite order
  // elsewhere could deadlock. After a restart the status may still be "starting", because start
  // does not wait for the worker.
  std::lock_guard status_lock(runtime.status->mutex);
  return status_json(runtime.status->status);
}

// Returns an error text when the worker could not be launched and nullopt once its thread exists.
// Failures after that point do not come back here; the thread writes them to the status itself.
std::optional<std::string> WakeWordService::start(Runtime& runtime) {
  auto paths = resolve_wake_word_paths(hooks_);
  if (!paths) return paths.error();
  auto channel = std::make_shared<WakeWordChannel>();
  WakeWordChannel::Sender sender(channel);
  // Set before the thread exists, so it cannot overwrite a status the worker has already reported.
  set_wake_word_status(hooks_.worker, *runtime.status, WakeWordStatus{"starting", {}, {}, {}, {}});
  WorkerRun run{hooks_.worker, *paths, runtime.settings.device_id, channel, sender, runtime.status, runtime.live};
  try {
    // The lambda owns its run and holds its own hooks and a shared pointer to the status, so it
    // needs no reference to Runtime. The hooks and status are captured separately because run is
    // moved into wake_word_worker before a failure is reported.
    std::thread thread = tools::spawn_named_thread(
        "nivora-wake-word", [run = std::move(run), hooks = hooks_.worker, status = runtime.status]() mutable {
          if (auto failed = wake_word_worker(std::move(run))) {
            set_wake_word_status(hooks, *status, WakeWordStatus{"error", *failed, {}, {}, {}});
          }
        });
    runtime.worker.emplace(Worker{std::move(sender), std::move(thread)});
  } catch (const std::system_error& failure) {
    return std::string(failure.what());
  }
  return std::nullopt;
}

// Does nothing without a worker. Otherwise the worker is moved out, so runtime.worker is already
// empty during the join, then told to stop and waited for. Callers hold mutex_ throughout, so
// other calls that need it block until the thread ends.
void WakeWordService::stop_worker(Runtime& runtime) {
  if (!runtime.worker) return;
  Worker worker = std::move(*runtime.worker);
  runtime.worker.reset();
  (*worker.sender)->send(StopMessage{});
  if (worker.thread.joinable()) worker.thread.join();
  worker.sender.reset();
}

OrderedJson WakeWordService::status_snapshot() {
  std::lock_guard lock(mutex_);
  if (!runtime_) return status_json(disabled());
  std::lock_guard status_lock(runtime_->status->mutex);
  return status_json(runtime_->status->status);
}

void WakeWordService::set_diagnostics(bool enabled) {
  std::lock_guard lock(mutex_);
  // Without a runtime the flag is dropped; it is not saved to the settings either.
  if (runtime_) runtime_->live->diagnostics.store(enabled);
}

// Works without the lock and reads the metadata anew on each call. Because the paths are resolved
// together, a missing model or ONNX Runtime file also makes it fail.
std::expected<OrderedJson, std::string> WakeWordService::metadata_body() {
  auto paths = resolve_wake_word_paths(hooks_);
  if (!paths) return std::unexpected(paths.error());
  auto metadata = load_wake_word_metadata(paths->metadata);
  if (!metadata) return std::unexpected(metadata.error());
  return runtime_reply(metadata->runtime);
}

std::expected<OrderedJson, std::string> WakeWordService::list_microphones() {
  if (!hooks_.worker.audio) return OrderedJson::array();
  auto inputs = hooks_.worker.audio->inputs();
  if (!inputs) return std::unexpected(inputs.error());
  // Stable, so microphones with the same name keep the order in which the platform listed them.
  // With "B" as the default, the inputs A, B, C come out as B, A, C.
  std::stable_sort(inputs->begin(), inputs->end(), [](const platform::AudioInput& a, const platform::AudioInput& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
  OrderedJson list = OrderedJson::array();
  for (const auto& input : *inputs) {
    OrderedJson entry;
    entry["id"] = std::string(kAudioHost) + ":" + input.id;
    entry["name"] = input.name;
    entry["isDefault"] = input.is_default;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace nivora::wake_word
