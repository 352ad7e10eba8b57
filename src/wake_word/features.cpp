// Log-mel features: periodic Hann window, 512-point real FFT, power spectrum, 40 slaney mel filters
// from 80 Hz to 7600 Hz, natural logarithm above a floor of 1e-10.
#include "src/wake_word/features.hpp"

#include <algorithm>
#include <cmath>

#include <kissfft/kiss_fftr.h>

namespace nivora::wake_word {

struct FeatureExtractor::Fft {
  kiss_fftr_cfg config = kiss_fftr_alloc(static_cast<int>(kFftLength), 0, nullptr, nullptr);
  std::array<kiss_fft_cpx, kBins> spectrum{};
  ~Fft() { kiss_fftr_free(config); }
};

namespace {

// Slaney's mel scale: linear below 1000 Hz, logarithmic above.
constexpr double kMelOf1000Hz = 1000.0 / (200.0 / 3.0);
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27

double mel_to_hz(double mel) {
  if (mel >= kMelOf1000Hz) return 1000.0 * std::exp((mel - kMelOf1000Hz) * kLogStep);
  return mel * (200.0 / 3.0);
}

}  // namespace

FeatureExtractor::FeatureExtractor() : fft_(std::make_unique<Fft>()) {
  for (std::size_t n = 0; n < kFftLength; ++n) {
    const float angle = (static_cast<float>(n) * 6.2831855F) * 0.001953125F;
    window_[n] = 0.5F - std::cos(angle) * 0.5F;
  }
  constexpr double kMelMin = 1.2;                  // mel of 80 Hz
  constexpr double kMelSpan = 43.299575478237664;  // mel(7600 Hz) - mel(80 Hz)
  std::array<double, kMelBands + 2> hz{};
  for (std::size_t i = 0; i < hz.size(); ++i) {
    hz[i] = mel_to_hz((static_cast<double>(i) * kMelSpan) / static_cast<double>(kMelBands + 1) + kMelMin);
  }
  for (std::size_t b = 0; b < kMelBands; ++b) {
    const double lower = hz[b];
    const double centre = hz[b + 1];
    const double upper = hz[b + 2];
    const double scale = 2.0 / (upper - lower);
    first_[b] = kBins;
    last_[b] = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
      const double freq = (static_cast<double>(k) * static_cast<double>(kSampleRate)) * 0.001953125;
      const double rising = (freq - lower) / (centre - lower);
      const double falling = (upper - freq) / (upper - centre);
      const auto weight = static_cast<float>(std::max(0.0, std::min(rising, falling)) * scale);
      filters_[b][k] = weight;
      if (weight != 0.0F) {
        first_[b] = std::min(first_[b], k);
        last_[b] = k + 1;
      }
    }
    if (first_[b] > last_[b]) first_[b] = last_[b];
  }
}

FeatureExtractor::~FeatureExtractor() = default;

std::unique_ptr<FeatureExtractor> feature_tables() {
  return std::make_unique<FeatureExtractor>();
}

std::expected<std::vector<float>, std::string> FeatureExtractor::features(const std::vector<float>& samples) {
  if (samples.size() != kWindowSamples) {
    return std::unexpected("log-mel expects 24000 samples, got " + std::to_string(samples.size()));
  }
  std::vector<float> out(kFeatureCount, 0.0F);
  for (std::size_t t = 0; t < kFrames; ++t) {
    const float* frame = samples.data() + t * kHop;
    for (std::size_t n = 0; n < kFftLength; ++n) frame_[n] = frame[n] * window_[n];
    kiss_fftr(fft_->config, frame_.data(), fft_->spectrum.data());
    bool finite = true;
    for (std::size_t k = 0; k < kBins; ++k) {
      const float re = fft_->spectrum[k].r;
      const float im = fft_->spectrum[k].i;
      power_[k] = re * re + im * im;
      finite = finite && std::isfinite(power_[k]);
    }
    for (std::size_t b = 0; b < kMelBands; ++b) {
      // Zero weights add nothing to a finite sum; with an infinite or NaN power they must be summed
      // too (0 x inf is NaN), as the full filter says.
      const std::size_t from = finite ? first_[b] : 0;
      const std::size_t to = finite ? last_[b] : kBins;
      float energy = 0.0F;
      for (std::size_t k = from; k < to; ++k) energy += filters_[b][k] * power_[k];
      const float floored = std::isnan(energy) ? kLogFloor : std::max(energy, kLogFloor);
      out[b * kFrames + t] = std::log(floored);
    }
  }
  return out;
}

}  // namespace nivora::wake_word
