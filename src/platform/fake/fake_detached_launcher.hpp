// A launcher for tests: records every launch and answers from a script, or starts the program for real.
#pragma once

#include <deque>
#include <mutex>

#include "src/platform/detached_launcher.hpp"

namespace nivora::platform {

class FakeDetachedLauncher final : public DetachedLauncher {
 public:
  struct Launch {
    std::vector<std::string> argv;
    Breakaway breakaway;
  };

  std::expected<std::uint32_t, std::string> launch(const std::vector<std::string>& argv, Breakaway breakaway) override {
    std::lock_guard lock(mutex_);
    launches_.push_back(Launch{argv, breakaway});
    if (answers_.empty()) return 4242;
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  void answer(std::expected<std::uint32_t, std::string> result) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(result));
  }
  std::vector<Launch> launches() {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::expected<std::uint32_t, std::string>> answers_;
  std::vector<Launch> launches_;
};

}  // namespace nivora::platform
