// A clipboard for tests: holds the file list a test puts on it.
#pragma once

#include <mutex>

#include "src/platform/clipboard_files.hpp"

namespace nivora::platform {

class FakeClipboardFiles final : public ClipboardFiles {
 public:
  std::vector<std::string> file_paths() override {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  void set(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    paths_ = std::move(paths);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

}  // namespace nivora::platform
