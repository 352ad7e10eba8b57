// Shared pieces of the wake-word tests: a temporary folder, raw 32-bit float files, and the helper
// programs of this folder (run with Debian's python3, which carries numpy and onnx).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace nivora::wake_word::testing {

namespace fs = std::filesystem;

inline fs::path source_dir() {
  const char* dir = std::getenv("NIVORA_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(NIVORA_SOURCE_DIR_DEFAULT);
}
inline fs::path helper(const std::string& name) {
  return source_dir() / "tests" / "wake_word" / name;
}
inline fs::path build_dir() {
  return fs::path(NIVORA_BINARY_DIR);
}

inline fs::path make_temp_dir(const std::string& tag) {
  std::string pattern = "/tmp/nivora-" + tag + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

inline void write_f32(const fs::path& path, const std::vector<float>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}
inline std::vector<float> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Runs a shell command line; true when it exited with 0.
inline bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}
inline std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Tones at the given frequencies (Hz) and amplitudes, at `rate`, plus seeded white noise.
inline std::vector<float> tones(std::size_t count, double rate, const std::vector<std::pair<double, double>>& parts,
                                double noise = 0.0, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<float> out(count);
  for (std::size_t n = 0; n < count; ++n) {
    double v = noise * gauss(random);
    for (const auto& [freq, amplitude] : parts)
      v += amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(n) / rate);
    out[n] = static_cast<float>(v);
  }
  return out;
}

}  // namespace nivora::wake_word::testing
