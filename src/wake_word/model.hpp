// The wake-word model runner (ONNX Runtime loaded at run time) and the vote detector that turns the
// stream of scores into detections.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/wake_word/metadata.hpp"

namespace nivora::wake_word {

// One ONNX Runtime session over the model file, for one detector run. Input "features" [1,1,40,147],
// output "score": its first value, used as it is.
class WakeWordModel {
 public:
  ~WakeWordModel();
  WakeWordModel(const WakeWordModel&) = delete;
  WakeWordModel& operator=(const WakeWordModel&) = delete;

  // Loads ONNX Runtime once per process from `runtime_path` (a later call with another path uses the
  // library loaded first; a failed load stays failed), then creates the session with one intra-op thread.
  [[nodiscard]] static std::expected<std::unique_ptr<WakeWordModel>, std::string> load(
      const std::filesystem::path& runtime_path, const std::filesystem::path& model_path);

  // The score of 5880 band-major features.
  [[nodiscard]] std::expected<float, std::string> run(std::vector<float> features);

 private:
  struct Session;
  explicit WakeWordModel(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

struct VoteOutcome {
  std::uint64_t votes = 0;   // positive votes in the window after this push, before any clearing
  std::uint64_t window = 0;  // the window's size
  bool fired = false;
};

// Votes of the most recent scores; fires when enough are positive and the cooldown has passed.
class VoteDetector {
 public:
  explicit VoteDetector(const RuntimeConfig& runtime);
  VoteOutcome push(float score, float threshold, std::uint64_t now_ms);
  void reset();

 private:
  std::deque<bool> votes_;
  std::uint64_t votes_required_;
  std::uint64_t window_;
  std::uint64_t cooldown_ms_;
  std::uint64_t cooldown_until_ms_ = 0;
};

}  // namespace nivora::wake_word
