// The wake-word detector worker: captures a microphone, turns its sound into mono 16 kHz samples,
// scores the last 1.5 s at every stride, and reports detections, status and telemetry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/platform/audio_capture.hpp"

namespace nivora::wake_word {

// The host part of the microphone ids this build stores and accepts: "pulse:<source name>".
inline constexpr std::string_view kAudioHost = "pulse";

struct WakeWordStatus {
  std::string state = "disabled";  // "starting", "listening", "disabled" or "error"
  std::optional<std::string> message;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<float> last_score;
};
[[nodiscard]] nlohmann::ordered_json status_json(const WakeWordStatus& status);

// The status shared by the service and the worker, behind a lock of its own.
struct StatusRecord {
  std::mutex mutex;
  WakeWordStatus status;
};

// Settings the running worker reads at every inference, so that they change without a restart.
struct LiveSettings {
  std::mutex threshold_mutex;
  std::optional<float> threshold_override;
  std::atomic<std::uint8_t> sensitivity{50};
  std::atomic<bool> log_inferences{false};
  std::atomic<bool> diagnostics{false};
};

struct WakeWordPaths {
  std::filesystem::path model;
  std::filesystem::path metadata;
  std::filesystem::path onnxruntime;
};

// What the worker reaches outside itself.
struct WorkerHooks {
  std::shared_ptr<platform::AudioCapture> audio;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;  // to every window
  std::function<bool()> panel_is_up;
  std::function<void()> show_main_window;                 // show, unminimise, focus; every failure ignored
  std::function<bool()> english;                          // the interface language
  std::function<void(const std::string& message)> trace;  // a "wakeword" note of the native trace
};

// One message of the worker's channel.
struct StopMessage {};
struct ErrorMessage {
  std::string text;
};
using SamplesMessage = std::vector<float>;
using WakeWordMessage = std::variant<SamplesMessage, ErrorMessage, StopMessage>;

// The bounded channel from the audio callbacks and the service to the worker (32 messages).
class WakeWordChannel {
 public:
  static constexpr std::size_t kCapacity = 32;
  enum class Received { message, timeout, closed };

  // Without waiting: false (and the message dropped) when full or when the worker has ended.
  bool offer(WakeWordMessage message);
  // Waits for room; dropped when the worker has ended.
  void send(WakeWordMessage message);
  // The next message, waiting up to `limit`; closed once every sender is gone and nothing is left.
  Received receive(std::chrono::milliseconds limit, WakeWordMessage& out);
  void close_receiver();

  // Sending ends: the channel is closed for the receiver once the last one is dropped.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<WakeWordChannel> channel);
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    WakeWordChannel& operator*() const { return *channel_; }
    WakeWordChannel* operator->() const { return channel_.get(); }

   private:
    std::shared_ptr<WakeWordChannel> channel_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WakeWordMessage> queue_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
};

// Replaces the whole status (lastScore included) and emits `wake-word-status`.
void set_wake_word_status(const WorkerHooks& hooks, StatusRecord& record, const WakeWordStatus& status);

// The interleaved block as mono: the mean of each complete frame; an incomplete last frame is dropped.
[[nodiscard]] std::vector<float> mix_to_mono(const float* samples, std::size_t count, std::uint32_t channels);
// The threshold from the metadata's default and the sensitivity (50 keeps the default; each step
// moves the log-odds by 0.04).
[[nodiscard]] float derived_threshold(float default_threshold, std::uint8_t sensitivity);
// 10 log10 of the mean square, at least -120 (silence and NaN give -120).
[[nodiscard]] float rms_dbfs(const std::vector<float>& window);
// Whether NIVORA_WAKEWORD_LOG asks for a trace line per inference ("1" or "true"), read once.
[[nodiscard]] bool wake_word_log_enabled();

struct WorkerRun {
  WorkerHooks hooks;
  WakeWordPaths paths;
  std::optional<std::string> device_id;
  std::shared_ptr<WakeWordChannel> channel;
  std::optional<WakeWordChannel::Sender> callbacks_sender;  // handed to the audio callbacks
  std::shared_ptr<StatusRecord> status;
  std::shared_ptr<LiveSettings> live;
};

// One detector run on the calling thread: nothing for a normal end (Stop, every sender gone), else the
// text that ended it.
[[nodiscard]] std::optional<std::string> wake_word_worker(WorkerRun run);

}  // namespace nivora::wake_word
