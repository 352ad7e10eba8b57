// Captured mono audio at the device's rate to 16 kHz: fed in fixed chunks of 1024 input samples to a
// synchronous resampler of a fixed rational ratio; at 16 kHz the samples pass through as they are.
//
// Every converted chunk gives its own share of the output at once: after n chunks exactly
// floor(n × 1024 × 16000 / rate) samples have come out. libsoxr keeps its output aligned with its input and
// so holds back its filter's delay and hands out what it has in bursts of a few hundred samples (no output
// for the first chunk at 48 kHz, 405 samples for two); the detector's stride counts samples, so the
// converter is started on silence and its output handed on at the chunks' pace. The stream then begins with
// `latency()` samples of that silence, the delay a converter of this kind has and that is not compensated.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace nivora::wake_word {

inline constexpr std::size_t kResampleChunk = 1024;

class WakeWordResampler {
 public:
  // The resampler's construction error as text (a rate of 0 among them); 16000 Hz always succeeds.
  [[nodiscard]] static std::expected<WakeWordResampler, std::string> create(std::uint64_t device_rate);
  ~WakeWordResampler();
  WakeWordResampler(WakeWordResampler&&) noexcept;
  WakeWordResampler& operator=(WakeWordResampler&&) noexcept;

  // The 16 kHz samples this block completes (possibly none); a conversion error drops the failed
  // chunk and what this call had converted before it.
  [[nodiscard]] std::expected<std::vector<float>, std::string> resample(const std::vector<float>& block);

  [[nodiscard]] std::size_t pending() const { return pending_.size(); }
  // The 16 kHz samples that come before the first converted input sample (0 at 16 kHz).
  [[nodiscard]] std::size_t latency() const { return latency_; }
  [[nodiscard]] std::uint64_t device_rate() const { return device_rate_; }

 private:
  struct Converter;
  WakeWordResampler(std::uint64_t device_rate, std::unique_ptr<Converter> converter);
  std::uint64_t device_rate_;
  std::unique_ptr<Converter> converter_;  // none at 16 kHz
  std::vector<float> pending_;
  std::vector<float> chunk_out_;
  std::vector<float> ready_;  // converted, waiting for the chunks' pace
  std::uint64_t chunks_ = 0;
  std::uint64_t handed_ = 0;
  std::size_t latency_ = 0;
};

}  // namespace nivora::wake_word
