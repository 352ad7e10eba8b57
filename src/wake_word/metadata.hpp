// The wake-word model's metadata file: the feature half is only compared with the build's constants,
// the runtime half (stride, votes, cooldown, default threshold) drives detection within fixed ranges.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace nivora::wake_word {

struct FeatureConfig {
  std::uint64_t sample_rate = 0;
  std::uint64_t window_samples = 0;
  std::uint64_t n_fft = 0;
  std::uint64_t win_length = 0;
  std::uint64_t hop_length = 0;
  std::uint64_t n_mels = 0;
  double f_min = 0;
  double f_max = 0;
  bool center = false;
  std::string mel_scale;
  std::string mel_norm;
  float log_floor = 0;
};

struct RuntimeConfig {
  std::uint64_t stride_ms = 0;
  std::uint64_t votes_required = 0;
  std::uint64_t vote_window = 0;
  std::uint64_t cooldown_ms = 0;
  float default_threshold = 0;
};

struct WakeWordMetadata {
  FeatureConfig features;
  RuntimeConfig runtime;
};

// Reads, parses and validates the file; every error is one Russian text for the user, naming the
// path. Nothing is cached: a changed file is seen at the next call.
[[nodiscard]] std::expected<WakeWordMetadata, std::string> load_wake_word_metadata(const std::filesystem::path& path);

// Parsing and validation of the file's text alone (the path only names it in the messages).
[[nodiscard]] std::expected<WakeWordMetadata, std::string> parse_wake_word_metadata(const std::string& text,
                                                                                    const std::string& path);

// The reply of `wake_word_get_metadata`: {strideMs, votesRequired, voteWindow, cooldownMs, defaultThreshold}.
[[nodiscard]] nlohmann::ordered_json runtime_reply(const RuntimeConfig& runtime);

}  // namespace nivora::wake_word
