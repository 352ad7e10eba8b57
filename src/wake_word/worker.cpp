// The detector run: open, listen, score every stride, vote, report.
#include "src/wake_word/worker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"
#include "src/wake_word/features.hpp"
#include "src/wake_word/metadata.hpp"
#include "src/wake_word/model.hpp"
#include "src/wake_word/numbers.hpp"
#include "src/wake_word/resampler.hpp"

namespace nivora::wake_word {

namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// The source name of a stored id ("pulse:<name>"), or the run's error text.
std::expected<std::string, std::string> source_of(const std::string& device_id) {
  // Splits at the first colon only, so a source name may hold colons itself: "PULSE:mic:1" gives
  // "mic:1". The host is compared without regard to ASCII case, but an error shows it as stored.
  const auto colon = device_id.find(':');
  if (colon == std::string::npos) {
    return std::unexpected("failed to parse device ID \"" + device_id + "\": expected \"host:device_id\" format");
  }
  const std::string host = device_id.substr(0, colon);
  if (base::ascii_lower(host) != kAudioHost)
    return std::unexpected("host \"" + host + "\" is not supported on this platform");
  return device_id.substr(colon + 1);
}

// Fixed decimals for the trace line: fixed(-42.345, 1) gives "-42.3".
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

}  // namespace

OrderedJson status_json(const WakeWordStatus& status) {
  OrderedJson out;
  out["state"] = status.state;
  out["message"] = optional_text(status.message);
  out["deviceId"] = optional_text(status.device_id);
  out["deviceName"] = optional_text(status.device_name);
  out["lastScore"] = status.last_score ? OrderedJson(float_json(*status.last_score)) : OrderedJson(nullptr);
  return out;
}

bool WakeWordChannel::offer(WakeWordMessage message) {
  std::lock_guard lock(mutex_);
  // A full queue costs the caller this message instead of a wait, which keeps an audio callback
  // from stalling behind a slow inference.
  if (receiver_closed_ || queue_.size() >= kCapacity) return false;
  queue_.push_back(std::move(message));
  // One condition variable serves both senders waiting for room and the receiver waiting for a
  // message, so everyone is woken and rechecks its own condition.
  changed_.notify_all();
  return true;
}

void WakeWordChannel::send(WakeWordMessage message) {
  std::unique_lock lock(mutex_);
  // The closed flag belongs in the condition: without it a sender waiting on a full queue would
  // sleep forever after the worker ended.
  changed_.wait(lock, [&] { return receiver_closed_ || queue_.size() < kCapacity; });
  if (receiver_closed_) return;
  queue_.push_back(std::move(message));
  changed_.notify_all();
}

WakeWordChannel::Received WakeWordChannel::receive(std::chrono::milliseconds limit, WakeWordMessage& out) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return !queue_.empty() || senders_ == 0; })) return Received::timeout;
  // The wait ended with nothing queued, which leaves only the case of no senders. Messages still
  // queued when the last sender goes are delivered before `closed` is reported.
  if (queue_.empty()) return Received::closed;
  out = std::move(queue_.front());
  queue_.pop_front();
  // Wakes a send() that waits for the slot just freed.
  changed_.notify_all();
  return Received::message;
}

void WakeWordChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  // Nobody will read what is left, and waiting senders must be woken to see the flag and give up.
  queue_.clear();
  changed_.notify_all();
}

WakeWordChannel::Sender::Sender(std::shared_ptr<WakeWordChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  // senders_ is guarded by the channel's mutex because receive() tests it in its wait condition.
  ++channel_->senders_;
}
// Delegates to the counting constructor. A defaulted copy would not raise the count, yet its
// destructor would still lower it.
WakeWordChannel::Sender::Sender(const Sender& other) : Sender(other.channel_) {}
WakeWordChannel::Sender::~Sender() {
  std::lock_guard lock(channel_->mutex_);
  --channel_->senders_;
  // Lets a waiting receive() notice at once that the last sender has gone.
  channel_->changed_.notify_all();
}

void set_wake_word_status(const WorkerHooks& hooks, StatusRecord& record, const WakeWordStatus& status) {
  {
    std::lock_guard lock(record.mutex);
    record.status = status;
  }
  // Emitted after the lock is released, so a handler that reads the record does not block on it.
  if (hooks.emit) hooks.emit("wake-word-status", status_json(status));
}

std::vector<float> mix_to_mono(const float* samples, std::size_t count, std::uint32_t channels) {
  std::vector<float> mono;
  if (channels == 0) return mono;
  // `count` is samples over all channels, not frames: 5 samples in 2 channels make 2 frames, and
  // the fifth is left out. The zero-channel test above guards this division.
  const std::size_t frames = count / channels;
  mono.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    for (std::uint32_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

// Shifts the default on the log-odds scale, so the result stays between 0 and 1 and higher
// sensitivity lowers it. With default 0.5 and sensitivity 75, z = 0 + (50 - 75) * 0.04 = -1,
// giving about 0.269. Sensitivities above 100 count as 100, and the first clamp keeps the
// logarithm finite at 0 and 1.
float derived_threshold(float default_threshold, std::uint8_t sensitivity) {
  const float p = std::clamp(default_threshold, 0.000001F, 0.999999F);
  const float s = static_cast<float>(std::min<std::uint8_t>(sensitivity, 100));
  const float z = std::log(p / (1.0F - p)) + (50.0F - s) * 0.04F;
  return std::clamp(1.0F / (1.0F + std::exp(-z)), 0.000001F, 0.999999F);
}

float rms_dbfs(const std::vector<float>& window) {
  if (window.empty()) return -120.0F;
  double sum = 0;
  for (float v : window) sum += static_cast<double>(v) * static_cast<double>(v);
  const auto mean = static_cast<float>(sum / static_cast<double>(window.size()));
  // Written as a negation so that NaN takes this way out along with zero. A window of constant 0.1
  // has mean 0.01 and gives -20.
  if (!(mean > 0.0F)) return -120.0F;
  return std::max(10.0F * std::log10(mean), -120.0F);
}

bool wake_word_log_enabled() {
  // Evaluated on the first call and kept for the life of the process; later changes to the
  // variable have no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("NIVORA_WAKEWORD_LOG");
    return value != nullptr && (std::string_view(value) == "1" || std::string_view(value) == "true");
  }();
  return enabled;
}

std::optional<std::string> wake_word_worker(WorkerRun run) {
  // Refers into `run`, which is taken by value and so outlives everything the function creates.
  const WorkerHooks& hooks = run.hooks;
  // Declared first, so that it closes the channel last: after the capture has stopped.
  struct CloseOnExit {
    std::shared_ptr<WakeWordChannel> channel;
    ~CloseOnExit() { channel->close_receiver(); }
  } close_on_exit{run.channel};
  // The metadata and model load before the microphone is opened, so a bad file ends the run
  // without starting a capture.
  auto metadata = load_wake_word_metadata(run.paths.metadata);
  if (!metadata) return metadata.error();
  auto model = WakeWordModel::load(run.paths.onnxruntime, run.paths.model);
  if (!model) return model.error();

  std::optional<std::string> source;
  if (run.device_id) {
    auto parsed = source_of(*run.device_id);
    if (!parsed) return parsed.error();
    source = *parsed;
  }
  if (!hooks.audio) return std::string("В системе нет доступного микрофона");
  // The callbacks' sending end lives in the stream; dropping the stream drops it.
  auto sender = std::make_shared<WakeWordChannel::Sender>(*run.callbacks_sender);
  // The run's own sender must go once it is copied. If it stayed, the sender count could not reach
  // zero when the stream drops its callbacks, and the loop would never see `closed`.
  run.callbacks_sender.reset();
  platform::CaptureCallbacks callbacks;
  // Both callbacks share one Sender through the shared pointer, so together they count as a single
  // sender however often they are copied. mix_to_mono wants the total sample count, hence frames
  // times channels.
  callbacks.data = [sender](const float* samples, std::size_t frames, std::uint32_t channels) {
    (*sender)->offer(mix_to_mono(samples, frames * channels, channels));
  };
  callbacks.error = [sender](std::string text) { (*sender)->offer(ErrorMessage{std::move(text)}); };
  auto opened = hooks.audio->open(source, std::move(callbacks));
  // Drops the local reference, leaving the callbacks as the holders of the sending end.
  sender.reset();
  if (!opened) return opened.error();
  // Built from the input that was opened, not the one requested, so a run on the default
  // microphone still reports a concrete id.
  const std::optional<std::string> device_id = std::string(kAudioHost) + ":" + opened->input;
  const std::string device_name =
      !opened->name.empty() ? opened->name : (hooks.english && hooks.english() ? "Microphone" : "Микрофон");
  set_wake_word_status(hooks, *run.status,
                       WakeWordStatus{"listening", std::nullopt, device_id, device_name, std::nullopt});

  auto resampler = WakeWordResampler::create(opened->rate);
  if (!resampler) return resampler.error();
  std::deque<float> ring;
  // Two seconds at 16 kHz. It must be no smaller than kWindowSamples, or the ring could never fill
  // a window.
  constexpr std::size_t kRing = 32000;
  auto extractor = feature_tables();
  VoteDetector detector(metadata->runtime);
  // Times below are milliseconds since this point, from a clock that does not jump; `occurredAtMs`
  // is therefore relative to the run, not a calendar time.
  const auto run_start = std::chrono::steady_clock::now();
  auto now_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run_start).count());
  };
  // 16 samples make a millisecond at 16 kHz, so a stride of 100 ms is 1600 samples.
  const std::size_t stride_samples = std::max<std::size_t>(metadata->runtime.stride_ms * 16, 1);
  // Carries over between messages, since strides need not line up with blocks: with a stride of
  // 1600 and blocks of 480, the first falls due 160 samples into the fourth block.
  std::size_t count = 0;
  std::uint64_t next_telemetry_ms = 0;
  std::vector<float> window(kWindowSamples);

  std::optional<std::string> outcome;
  for (;;) {
    WakeWordMessage message;
    const auto received = run.channel->receive(std::chrono::milliseconds(250), message);
    if (received == WakeWordChannel::Received::timeout) continue;
    // Stop and the loss of every sender both leave `outcome` empty, which the caller reads as a
    // normal end.
    if (received == WakeWordChannel::Received::closed || std::holds_alternative<StopMessage>(message)) break;
    if (auto* error = std::get_if<ErrorMessage>(&message)) {
      outcome = error->text;
      break;
    }
    // Stop and error messages were handled above, so the variant must hold samples here.
    auto converted = resampler->resample(std::get<SamplesMessage>(message));
    if (!converted) {
      outcome = converted.error();
      break;
    }
    for (const float sample : *converted) {
      if (ring.size() >= kRing) ring.pop_front();
      ring.push_back(sample);
      if (++count < stride_samples) continue;
      count = 0;
      // Only happens while the ring first fills; after that its size never drops below a window.
      // No votes are kept from this stretch.
      if (ring.size() < kWindowSamples) {
        detector.reset();
        continue;
      }
      // Takes the newest samples. The deque is not contiguous, so they are copied into one vector
      // reused for every inference.
      std::copy(ring.end() - static_cast<std::ptrdiff_t>(kWindowSamples), ring.end(), window.begin());
      auto features = extractor->features(window);
      if (!features) {
        outcome = features.error();
        // Leaves only the sample loop; the test of `outcome` after it ends the run.
        break;
      }
      auto score = (*model)->run(std::move(*features));
      if (!score) {
        outcome = score.error();
        break;
      }
      {
        // Only the score is replaced, and no status event is sent: listeners see it the next time
        // the status is read.
        std::lock_guard lock(run.status->mutex);
        run.status->status.last_score = *score;
      }
      std::optional<float> override_threshold;
      {
        std::lock_guard lock(run.live->threshold_mutex);
        override_threshold = run.live->threshold_override;
      }
      // An override wins outright and sensitivity then has no effect. Both are read anew at each
      // inference, so a change counts from the next stride.
      const float threshold = override_threshold.value_or(
          derived_threshold(metadata->runtime.default_threshold, run.live->sensitivity.load()));
      const std::uint64_t now = now_ms();
      const VoteOutcome vote = detector.push(*score, threshold, now);
      const float rms = rms_dbfs(window);
      if ((run.live->log_inferences.load() || wake_word_log_enabled()) && hooks.trace) {
        hooks.trace("rms_dbfs=" + fixed(rms, 1) + " score=" + fixed(*score, 5) + " threshold=" + fixed(threshold, 6) +
                    " votes=" + std::to_string(vote.votes) + "/" + std::to_string(vote.window));
      }
      // At most one telemetry event per 250 ms, even with a shorter stride. The due time starts at
      // zero, so the first inference with diagnostics on reports immediately.
      if (run.live->diagnostics.load() && now >= next_telemetry_ms && hooks.emit) {
        // Saturates instead of wrapping, since a wrapped due time would lie in the past and lift
        // the limit.
        next_telemetry_ms = now > std::numeric_limits<std::uint64_t>::max() - 250
                                ? std::numeric_limits<std::uint64_t>::max()
                                : now + 250;
        OrderedJson telemetry;
        telemetry["score"] = float_json(*score);
        telemetry["rmsDbfs"] = float_json(rms);
        telemetry["threshold"] = float_json(threshold);
        telemetry["votes"] = vote.votes;
        telemetry["voteWindow"] = vote.window;
        hooks.emit("wake-word-telemetry", telemetry);
      }
      if (vote.fired) {
        // The main window is raised only if the panel is not up; without a `panel_is_up` hook the
        // panel counts as not up. This comes before the event, so the window has been asked to
        // show by the time listeners hear of the detection.
        if (!(hooks.panel_is_up && hooks.panel_is_up()) && hooks.show_main_window) hooks.show_main_window();
        if (hooks.emit) {
          OrderedJson detection;
          detection["score"] = float_json(*score);
          // Reads the clock again, so it can be later than the `now` used for voting by the time
          // spent showing the window.
          detection["occurredAtMs"] = now_ms();
          detection["deviceId"] = optional_text(device_id);
          hooks.emit("wake-word-detected", detection);
        }
      }
    }
    if (outcome) break;
  }
  return outcome;
}

}  // namespace nivora::wake_word
