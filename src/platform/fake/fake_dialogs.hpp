// Dialogs for tests: every request is recorded and answered from a scripted queue (empty: cancel).
#pragma once

#include <deque>
#include <mutex>
#include <variant>

#include "src/platform/dialogs.hpp"

namespace nivora::platform {

class FakeDialogs final : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_save_file(const SaveFileRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(request);
    return next_answer();
  }
  std::optional<std::filesystem::path> pick_folder(const FolderRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(request);
    return next_answer();
  }

  // The next dialog answers with this path (nothing: the user cancels).
  void answer(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(path));
  }
  std::vector<std::variant<SaveFileRequest, FolderRequest>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::optional<std::filesystem::path> next_answer() {
    if (answers_.empty()) return std::nullopt;
    auto path = std::move(answers_.front());
    answers_.pop_front();
    return path;
  }

  std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<std::variant<SaveFileRequest, FolderRequest>> requests_;
};

}  // namespace nivora::platform
