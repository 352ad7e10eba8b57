// What the wake-word detector costs: the CPU time of resampling 48 kHz capture, log-mel features and
// the model at a 100 ms stride, per second of audio, as a share of one core; and one window's log-mel
// features, timed for the side-by-side with numpy's (run.sh).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/wake_word/features.hpp"
#include "src/wake_word/model.hpp"
#include "src/wake_word/resampler.hpp"

using namespace nivora::wake_word;

namespace {

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<float> speechlike(std::size_t count, double rate) {
  std::vector<float> out(count);
  for (std::size_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) / rate;
    out[n] = static_cast<float>(0.2 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                                0.05 * std::sin(2 * M_PI * 1300 * t));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ONNXRUNTIME MODEL WINDOW_OUT.f32\n", argv[0]);
    return 2;
  }
  auto model = WakeWordModel::load(argv[1], argv[2]);
  if (!model) {
    std::fprintf(stderr, "model: %s\n", model.error().c_str());
    return 1;
  }
  auto extractor = feature_tables();

  // The detector over 60 s of 48 kHz audio in 20 ms blocks, scoring every 100 ms.
  constexpr double kSeconds = 60;
  const auto capture = speechlike(static_cast<std::size_t>(48000 * kSeconds), 48000);
  auto resampler = WakeWordResampler::create(48000);
  std::deque<float> ring;  // as the worker keeps it
  std::size_t count = 0;
  std::size_t inferences = 0;
  float last = 0;
  const double start = thread_cpu_seconds();
  for (std::size_t at = 0; at < capture.size(); at += 960) {
    std::vector<float> block(capture.begin() + static_cast<std::ptrdiff_t>(at),
                             capture.begin() + static_cast<std::ptrdiff_t>(std::min(at + 960, capture.size())));
    auto converted = resampler->resample(block);
    for (float sample : *converted) {
      if (ring.size() >= 32000) ring.pop_front();
      ring.push_back(sample);
      if (++count < 1600 || ring.size() < kWindowSamples) continue;
      count = 0;
      std::vector<float> window(ring.end() - static_cast<std::ptrdiff_t>(kWindowSamples), ring.end());
      auto features = extractor->features(window);
      last = *(*model)->run(std::move(*features));
      ++inferences;
    }
  }
  const double cpu = thread_cpu_seconds() - start;
  std::printf(
      "detector: %zu inferences, %.2f ms of CPU per second of audio = %.3f%% of one core (goal < 2%%); last score "
      "%.4f\n",
      inferences, cpu / kSeconds * 1000.0, cpu / kSeconds * 100.0, static_cast<double>(last));

  // One window's features, for the side-by-side with numpy.
  const auto window = speechlike(kWindowSamples, 16000);
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(window.data()), static_cast<std::streamsize>(window.size() * sizeof(float)));
  constexpr int kRounds = 300;
  (void)extractor->features(window);
  const auto wall = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) (void)extractor->features(window);
  const double per_window = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count() / kRounds;
  std::printf("%.9f\n", per_window);
  return 0;
}
