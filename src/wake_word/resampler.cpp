// The resampler: libsoxr at a constant ratio, one channel of 32-bit floats, 1024 input samples a call.
#include "src/wake_word/resampler.hpp"

#include <soxr.h>

#include <algorithm>

namespace nivora::wake_word {

struct WakeWordResampler::Converter {
  soxr_t handle = nullptr;
  ~Converter() {
    if (handle != nullptr) soxr_delete(handle);
  }
};

WakeWordResampler::WakeWordResampler(std::uint64_t device_rate, std::unique_ptr<Converter> converter)
    : device_rate_(device_rate), converter_(std::move(converter)) {
  // A chunk yields about 1024 x 16000 / rate samples; the room above that keeps a call from leaving
  // output behind in the converter.
  if (converter_) chunk_out_.resize(kResampleChunk * 16000 / std::max<std::uint64_t>(device_rate, 1) + 64);
}

WakeWordResampler::~WakeWordResampler() = default;
WakeWordResampler::WakeWordResampler(WakeWordResampler&&) noexcept = default;
WakeWordResampler& WakeWordResampler::operator=(WakeWordResampler&&) noexcept = default;

std::expected<WakeWordResampler, std::string> WakeWordResampler::create(std::uint64_t device_rate) {
  if (device_rate == 16000) return WakeWordResampler(device_rate, nullptr);
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  auto converter = std::make_unique<Converter>();
  converter->handle = soxr_create(static_cast<double>(device_rate), 16000.0, 1, &error, &io, &quality, &runtime);
  if (error != nullptr || converter->handle == nullptr) {
    return std::unexpected(std::string("resampler: ") + (error != nullptr ? error : "cannot be created"));
  }
  return WakeWordResampler(device_rate, std::move(converter));
}

std::expected<std::vector<float>, std::string> WakeWordResampler::resample(const std::vector<float>& block) {
  if (!converter_) return block;
  pending_.insert(pending_.end(), block.begin(), block.end());
  std::vector<float> out;
  std::size_t taken = 0;
  while (pending_.size() - taken >= kResampleChunk) {
    // One chunk: the converter takes it whole while it has room for the output; what does not fit is
    // handed to it again.
    const float* chunk = pending_.data() + taken;
    std::size_t fed = 0;
    soxr_error_t error = nullptr;
    while (fed < kResampleChunk && error == nullptr) {
      std::size_t consumed = 0;
      std::size_t produced = 0;
      error = soxr_process(converter_->handle, chunk + fed, kResampleChunk - fed, &consumed, chunk_out_.data(),
                           chunk_out_.size(), &produced);
      out.insert(out.end(), chunk_out_.begin(), chunk_out_.begin() + static_cast<std::ptrdiff_t>(produced));
      if (error == nullptr && consumed == 0 && produced == 0) error = "the converter took no input";
      fed += consumed;
    }
    taken += kResampleChunk;
    if (error != nullptr) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
      return std::unexpected(std::string("resampler: ") + error);
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  return out;
}

}  // namespace nivora::wake_word
