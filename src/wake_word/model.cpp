// ONNX Runtime by dlopen: one library and one environment per process, a session per detector run.
#include "src/wake_word/model.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include "src/wake_word/features.hpp"
#include "src/wake_word/onnx_api.hpp"

namespace nivora::wake_word {

namespace {

// Loads ONNX Runtime, runs the wake-word model on one window of features and turns the resulting
// scores into detections. The first load opens the library and creates the environment and memory
// info, and each later load reuses that outcome and creates only a session. A run wraps the
// features in a tensor and returns the first score, and the vote detector, which knows nothing of
// the model, decides from successive scores when to fire. Calls that return a status pass through
// one helper, which releases it and hands back its text.
struct Runtime {
  ort::Api api = nullptr;
  ort::OrtEnv* env = nullptr;
  ort::OrtMemoryInfo* cpu = nullptr;
};

// The outcome of the one initialisation of the process, never reset (the library stays loaded).
std::expected<Runtime, std::string>& runtime_slot() {
  static std::expected<Runtime, std::string> slot = std::unexpected(std::string("ONNX Runtime not initialised"));
  return slot;
}

// The status's text, the status released; none for success.
std::optional<std::string> failure(ort::Api api, ort::OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  // The message belongs to the status, so it is copied before the status is released.
  std::string text = ort::at<ort::fn::GetErrorMessage>(api, ort::kGetErrorMessage)(status);
  ort::at<ort::fn::ReleaseStatus>(api, ort::kReleaseStatus)(status);
  return text;
}

// Goes from the library to its API table, then to the environment and the memory info, and the
// first step to fail gives the error. The handle is not closed on success, because the function
// pointers in the table point into the library.
std::expected<Runtime, std::string> initialise(const std::filesystem::path& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("ONNX Runtime could not be loaded: ") +
                           (why != nullptr ? why : library.string()));
  }
  auto get_base = reinterpret_cast<ort::GetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) {
    return std::unexpected("ONNX Runtime could not be loaded: " + library.string() + " does not export OrtGetApiBase");
  }
  const ort::ApiBase* base = get_base();
  if (base == nullptr) return std::unexpected(std::string("ONNX Runtime gave no API base"));
  Runtime runtime;
  runtime.api = base->GetApi(ort::kApiVersion);
  // GetApi returns null when the library is too old for the requested version, so the message
  // names the version found.
  if (runtime.api == nullptr) {
    const char* version = base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
    return std::unexpected("ONNX Runtime " + std::string(version != nullptr ? version : "?") +
                           " does not offer API version " + std::to_string(ort::kApiVersion) +
                           " (1.17 or later is needed)");
  }
  if (auto failed = failure(runtime.api, ort::at<ort::fn::CreateEnv>(runtime.api, ort::kCreateEnv)(
                                             ort::kLoggingWarning, "nivora-wake-word", &runtime.env))) {
    return std::unexpected("ONNX Runtime environment: " + *failed);
  }
  if (auto failed = failure(runtime.api, ort::at<ort::fn::CreateCpuMemoryInfo>(runtime.api, ort::kCreateCpuMemoryInfo)(
                                             ort::kArenaAllocator, ort::kMemTypeDefault, &runtime.cpu))) {
    return std::unexpected("ONNX Runtime memory info: " + *failed);
  }
  return runtime;
}

}  // namespace

struct WakeWordModel::Session {
  Runtime runtime;
  ort::OrtSession* session = nullptr;
  // The pointer stays null when creating the session failed, and then there is nothing to release.
  ~Session() {
    if (session != nullptr) ort::at<ort::fn::ReleaseSession>(runtime.api, ort::kReleaseSession)(session);
  }
};

WakeWordModel::WakeWordModel(std::unique_ptr<Session> session) : session_(std::move(session)) {}
WakeWordModel::~WakeWordModel() = default;

std::expected<std::unique_ptr<WakeWordModel>, std::string> WakeWordModel::load(
    const std::filesystem::path& runtime_path, const std::filesystem::path& model_path) {
  static std::once_flag once;
  // Only the first call's library path counts. A failed initialisation is kept too, so later calls
  // return the same error until the process ends.
  std::call_once(once, [&] { runtime_slot() = initialise(runtime_path); });
  const auto& slot = runtime_slot();
  if (!slot) return std::unexpected(slot.error());
  const Runtime runtime = *slot;
  const ort::Api api = runtime.api;

  ort::OrtSessionOptions* options = nullptr;
  if (auto failed = failure(api, ort::at<ort::fn::CreateSessionOptions>(api, ort::kCreateSessionOptions)(&options))) {
    return std::unexpected(*failed);
  }
  // Releases the options on every way out. That includes success, as a created session no longer
  // needs them.
  struct OptionsGuard {
    ort::Api api;
    ort::OrtSessionOptions* options;
    ~OptionsGuard() { ort::at<ort::fn::ReleaseSessionOptions>(api, ort::kReleaseSessionOptions)(options); }
  } guard{api, options};
  // Limits the work inside one operator to a single thread.
  if (auto failed = failure(api, ort::at<ort::fn::SetIntraOpNumThreads>(api, ort::kSetIntraOpNumThreads)(options, 1))) {
    return std::unexpected(*failed);
  }
  // The owner exists before the session does, so whatever CreateSession stores is released by its
  // destructor.
  auto session = std::make_unique<Session>();
  session->runtime = runtime;
  if (auto failed = failure(api, ort::at<ort::fn::CreateSession>(api, ort::kCreateSession)(
                                     runtime.env, model_path.c_str(), options, &session->session))) {
    return std::unexpected(*failed);
  }
  return std::unique_ptr<WakeWordModel>(new WakeWordModel(std::move(session)));
}

// Takes the features by value because the input tensor uses this buffer without copying it; the
// vector must stay alive and unchanged until the input is released.
std::expected<float, std::string> WakeWordModel::run(std::vector<float> features) {
  if (features.size() != kFeatureCount) {
    return std::unexpected("model expects 5880 features, got " + std::to_string(features.size()));
  }
  const ort::Api api = session_->runtime.api;
  // Batch 1, channel 1, 40 bands, 147 frames: 5880 values, band by band as the extractor lays them
  // out.
  const std::array<std::int64_t, 4> shape{1, 1, static_cast<std::int64_t>(kMelBands),
                                          static_cast<std::int64_t>(kFrames)};
  ort::OrtValue* input = nullptr;
  if (auto failed =
          failure(api, ort::at<ort::fn::CreateTensorWithDataAsOrtValue>(api, ort::kCreateTensorWithDataAsOrtValue)(
                           session_->runtime.cpu, features.data(), features.size() * sizeof(float), shape.data(),
                           shape.size(), ort::kElementFloat, &input))) {
    return std::unexpected(*failed);
  }
  auto release = ort::at<ort::fn::ReleaseValue>(api, ort::kReleaseValue);
  // These names must match the input and output names in the model file.
  const char* input_names[] = {"features"};
  const char* output_names[] = {"score"};
  ort::OrtValue* output = nullptr;
  // The outcome is kept instead of returned at once, so the input is released after a failed run
  // as well.
  auto ran = failure(api, ort::at<ort::fn::Run>(api, ort::kRun)(session_->session, nullptr, input_names, &input, 1,
                                                                output_names, 1, &output));
  release(input);
  if (ran) return std::unexpected(*ran);
  // Declared only after a successful run, so there is an output to release on each return below.
  struct ValueGuard {
    ort::fn::ReleaseValue release;
    ort::OrtValue* value;
    ~ValueGuard() { release(value); }
  } output_guard{release, output};

  ort::OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto failed =
          failure(api, ort::at<ort::fn::GetTensorTypeAndShape>(api, ort::kGetTensorTypeAndShape)(output, &info))) {
    return std::unexpected(*failed);
  }
  int element = 0;
  std::size_t count = 0;
  // Both queries finish before the info is released, and their errors are looked at only
  // afterwards. The second is skipped when the first failed.
  auto typed = failure(api, ort::at<ort::fn::GetTensorElementType>(api, ort::kGetTensorElementType)(info, &element));
  auto counted = typed ? std::nullopt
                       : failure(api, ort::at<ort::fn::GetTensorShapeElementCount>(
                                          api, ort::kGetTensorShapeElementCount)(info, &count));
  ort::at<ort::fn::ReleaseTensorTypeAndShapeInfo>(api, ort::kReleaseTensorTypeAndShapeInfo)(info);
  if (typed) return std::unexpected(*typed);
  if (counted) return std::unexpected(*counted);
  if (element != ort::kElementFloat)
    return std::unexpected(std::string("wake-word model's score is not a 32-bit float tensor"));
  // Without this check the read of the first element below would go past an empty buffer.
  if (count == 0) return std::unexpected(std::string("wake-word model returned an empty score tensor"));
  void* data = nullptr;
  if (auto failed =
          failure(api, ort::at<ort::fn::GetTensorMutableData>(api, ort::kGetTensorMutableData)(output, &data))) {
    return std::unexpected(*failed);
  }
  // The data belongs to the output tensor; the float is copied out before the guard releases it.
  // Further elements are ignored.
  return *static_cast<const float*>(data);
}

VoteDetector::VoteDetector(const RuntimeConfig& runtime)
    : votes_required_(runtime.votes_required), window_(runtime.vote_window), cooldown_ms_(runtime.cooldown_ms) {}

// Keeps the latest votes and fires when enough are positive and the cooldown is over. With 2 votes
// of 3, threshold 0.5 and a cooldown of 2000, scores 0.6, 0.4 and 0.7 at 0, 100 and 200 ms fire on
// the third, and the next detection is possible from 2200 ms.
VoteOutcome VoteDetector::push(float score, float threshold, std::uint64_t now_ms) {
  // Makes room first, so the deque does not outgrow the window; the second test avoids popping
  // from an empty deque.
  if (votes_.size() >= window_ && !votes_.empty()) votes_.pop_front();
  votes_.push_back(score > threshold);  // a NaN score or one equal to the threshold is a negative vote
  const auto positive = static_cast<std::uint64_t>(std::count(votes_.begin(), votes_.end(), true));
  VoteOutcome outcome{positive, window_, false};
  // Votes are also gathered during the cooldown, so the first push after it may fire at once.
  if (now_ms >= cooldown_until_ms_ && positive >= votes_required_) {
    outcome.fired = true;
    // Saturates at the largest value; a wrapped sum would end the cooldown at once.
    cooldown_until_ms_ = now_ms > std::numeric_limits<std::uint64_t>::max() - cooldown_ms_
                             ? std::numeric_limits<std::uint64_t>::max()
                             : now_ms + cooldown_ms_;
    // The next detection needs fresh votes. The outcome already holds the count from before
    // clearing.
    votes_.clear();
  }
  return outcome;
}

// Ends a running cooldown as well as dropping the votes.
void VoteDetector::reset() {
  votes_.clear();
  cooldown_until_ms_ = 0;
}

}  // namespace nivora::wake_word
