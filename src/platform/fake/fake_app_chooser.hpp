// An "open with" chooser for tests: records the files it was shown for and answers as scripted.
#pragma once

#include <mutex>
#include <vector>

#include "src/platform/app_chooser.hpp"

namespace nivora::platform {

class FakeAppChooser final : public AppChooser {
 public:
  std::expected<void, ChooserFailure> choose_and_open(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(file);
    return answer_;
  }
  void answer(std::expected<void, ChooserFailure> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<std::filesystem::path> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::expected<void, ChooserFailure> answer_;
  std::vector<std::filesystem::path> shown_;
};

}  // namespace nivora::platform
