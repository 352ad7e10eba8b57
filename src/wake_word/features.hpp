// Log-mel features of one 1.5 s window of 16 kHz audio: the wake-word model's input, 40 bands x 147
// frames, band-major. Every parameter is a build constant; the model's metadata is only checked
// against them.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace nivora::wake_word {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kWindowSamples = 24000;
inline constexpr std::size_t kFftLength = 512;
inline constexpr std::size_t kHop = 160;
inline constexpr std::size_t kFrames = 1 + (kWindowSamples - kFftLength) / kHop;  // 147
inline constexpr std::size_t kBins = kFftLength / 2 + 1;                          // 257
inline constexpr std::size_t kMelBands = 40;
inline constexpr double kMinHz = 80.0;
inline constexpr double kMaxHz = 7600.0;
inline constexpr float kLogFloor = 1e-10F;
inline constexpr std::size_t kFeatureCount = kMelBands * kFrames;  // 5880

// The tables built once per detector run, and the working space every frame reuses. Used by one thread.
class FeatureExtractor {
 public:
  FeatureExtractor();
  ~FeatureExtractor();
  FeatureExtractor(const FeatureExtractor&) = delete;
  FeatureExtractor& operator=(const FeatureExtractor&) = delete;

  // The 5880 values for exactly 24000 samples, or "log-mel expects 24000 samples, got <n>".
  [[nodiscard]] std::expected<std::vector<float>, std::string> features(const std::vector<float>& samples);

  // The tables, as built (the periodic Hann window; every filter's 257 weights, zeros included).
  [[nodiscard]] const std::array<float, kFftLength>& window() const { return window_; }
  [[nodiscard]] const std::array<std::array<float, kBins>, kMelBands>& filters() const { return filters_; }

 private:
  struct Fft;
  std::array<float, kFftLength> window_{};
  std::array<std::array<float, kBins>, kMelBands> filters_{};
  // The bins where each filter's weight is not zero, [first, last): a sum over them equals the sum over
  // every bin while the power spectrum is finite.
  std::array<std::size_t, kMelBands> first_{};
  std::array<std::size_t, kMelBands> last_{};
  std::unique_ptr<Fft> fft_;
  std::array<float, kFftLength> frame_{};
  std::array<float, kBins> power_{};
};

// Builds the tables (cannot fail but for memory).
[[nodiscard]] std::unique_ptr<FeatureExtractor> feature_tables();

}  // namespace nivora::wake_word
