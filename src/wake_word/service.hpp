// The wake-word service behind the pages' controls: the settings file, the detector worker on its own
// thread, the status and its event, the microphone list and the model's metadata.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/wake_word/settings.hpp"
#include "src/wake_word/worker.hpp"

namespace nivora::wake_word {

struct ServiceHooks {
  WorkerHooks worker;
  // The settings file's path, or an error text (no configuration folder).
  std::function<std::expected<std::filesystem::path, std::string>()> settings_path = [] {
    return wake_word_settings_path();
  };
  // The folder of the executable, where `wakeword/` lies.
  std::function<std::expected<std::filesystem::path, std::string>()> resource_folder;
};

// The three files of the detector, each replaceable by its environment variable; the first missing one
// (not a regular file) gives "Wake-word model not found: …", "Wake-word metadata not found: …" or
// "ONNX Runtime not found: …".
[[nodiscard]] std::expected<WakeWordPaths, std::string> resolve_wake_word_paths(const ServiceHooks& hooks);

class WakeWordService {
 public:
  explicit WakeWordService(ServiceHooks hooks) : hooks_(std::move(hooks)) {}
  ~WakeWordService();  // a running worker is stopped
  WakeWordService(const WakeWordService&) = delete;
  WakeWordService& operator=(const WakeWordService&) = delete;

  // The running state from the saved settings, once; the worker starts when they say enabled (a failure
  // to start becomes the status "error").
  void create_runtime();

  [[nodiscard]] WakeWordSettings load_settings();
  // The status after the change, or an error text (an override out of range changes nothing).
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> apply_settings(WakeWordSettings settings);
  [[nodiscard]] nlohmann::ordered_json status_snapshot();
  void set_diagnostics(bool enabled);
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> metadata_body();
  // [{id, name, isDefault}], the default first, then by name.
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> list_microphones();

 private:
  struct Worker {
    std::optional<WakeWordChannel::Sender> sender;
    std::thread thread;
  };
  struct Runtime {
    // Declared so that std::optional<Runtime> below sees a default constructor while this class is
    // still incomplete (clang does not look at the member initialisers before that).
    Runtime() {}
    std::optional<Worker> worker;
    std::filesystem::path settings_path;
    WakeWordSettings settings;
    std::shared_ptr<StatusRecord> status = std::make_shared<StatusRecord>();
    std::shared_ptr<LiveSettings> live = std::make_shared<LiveSettings>();
  };

  std::optional<std::string> start(Runtime& runtime);
  void stop_worker(Runtime& runtime);
  static void update_live(Runtime& runtime);

  ServiceHooks hooks_;
  std::mutex mutex_;
  std::optional<Runtime> runtime_;
};

}  // namespace nivora::wake_word
