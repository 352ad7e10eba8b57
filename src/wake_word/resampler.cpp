// The resampler: libsoxr at a constant ratio, one channel of 32-bit floats, 1024 input samples a call.
#include "src/wake_word/resampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <numeric>

namespace nivora::wake_word {

namespace {

// The silence the converter starts on, in 16 kHz samples: more than libsoxr's delay and its largest burst
// together at every rate a device has (at most about 1850 samples, at 8 kHz; 600 to 1300 from 22 to 192 kHz).
constexpr std::uint64_t kLeadSamples = 2560;

// The input samples of that silence: a whole number of the ratio's steps when they are short, so the
// stream's delay is a whole number of 16 kHz samples.
std::uint64_t silence_samples(std::uint64_t device_rate) {
  const std::uint64_t step_in = device_rate / std::gcd(device_rate, std::uint64_t{16000});
  const std::uint64_t step_out = 16000 / std::gcd(device_rate, std::uint64_t{16000});
  if (step_out <= kLeadSamples) return (kLeadSamples + step_out - 1) / step_out * step_in;
  return (kLeadSamples * device_rate + 15999) / 16000;
}

}  // namespace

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
  WakeWordResampler resampler(device_rate, std::move(converter));
  // The start on silence: as many input samples as make kLeadSamples at 16 kHz; what the converter gives
  // for them is the head of the stream.
  const std::uint64_t silence = silence_samples(device_rate);
  const std::vector<float> zeros(static_cast<std::size_t>(silence), 0.0F);
  std::size_t fed = 0;
  while (fed < zeros.size()) {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    error = soxr_process(resampler.converter_->handle, zeros.data() + fed, zeros.size() - fed, &consumed,
                         resampler.chunk_out_.data(), resampler.chunk_out_.size(), &produced);
    if (error != nullptr) return std::unexpected(std::string("resampler: ") + error);
    if (consumed == 0 && produced == 0) return std::unexpected(std::string("resampler: the converter took no input"));
    resampler.ready_.insert(resampler.ready_.end(), resampler.chunk_out_.begin(),
                            resampler.chunk_out_.begin() + static_cast<std::ptrdiff_t>(produced));
    fed += consumed;
  }
  resampler.latency_ = static_cast<std::size_t>(silence * 16000 / device_rate);
  return resampler;
}

std::expected<std::vector<float>, std::string> WakeWordResampler::resample(const std::vector<float>& block) {
  if (!converter_) return block;
  pending_.insert(pending_.end(), block.begin(), block.end());
  std::vector<float>& out = ready_;
  const std::size_t ready_before = ready_.size();
  const std::uint64_t chunks_before = chunks_;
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
      ready_.resize(ready_before);  // this call's output goes with the failure
      chunks_ = chunks_before;
      return std::unexpected(std::string("resampler: ") + error);
    }
    ++chunks_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  // Handed on at the chunks' pace; should the converter ever fall behind, what it has.
  const std::uint64_t due = chunks_ * kResampleChunk * 16000 / device_rate_ - handed_;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(due, ready_.size()));
  std::vector<float> handed(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(count));
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(count));
  handed_ += count;
  return handed;
}

}  // namespace nivora::wake_word
