// Timing for the benchmarks: the best of several runs after a warm-up.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace nivora::bench {

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of `rounds` after one warm-up, so both sides read from the page cache.
inline double best_of(int rounds, const std::function<void()>& work) {
  work();
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) best = std::min(best, seconds_of(work));
  return best;
}

}  // namespace nivora::bench
