// Captured mono audio at the device's rate to 16 kHz: fed in fixed chunks of 1024 input samples to a
// synchronous resampler of a fixed rational ratio; at 16 kHz the samples pass through as they are.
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
  [[nodiscard]] std::uint64_t device_rate() const { return device_rate_; }

 private:
  struct Converter;
  WakeWordResampler(std::uint64_t device_rate, std::unique_ptr<Converter> converter);
  std::uint64_t device_rate_;
  std::unique_ptr<Converter> converter_;  // none at 16 kHz
  std::vector<float> pending_;
  std::vector<float> chunk_out_;
};

}  // namespace nivora::wake_word
