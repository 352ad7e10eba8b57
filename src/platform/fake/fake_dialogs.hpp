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

  std::vector<std::filesystem::path> pick_open_files(const OpenFilesRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(request);
    if (file_answers_.empty()) return {};
    auto files = std::move(file_answers_.front());
    file_answers_.pop_front();
    return files;
  }

  // The next file picker answers with these files (empty: the user cancels).
  void answer_files(std::vector<std::filesystem::path> files) {
    std::lock_guard lock(mutex_);
    file_answers_.push_back(std::move(files));
  }
  // The next dialog answers with this path (nothing: the user cancels).
  void answer(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(path));
  }
  std::vector<std::variant<SaveFileRequest, FolderRequest, OpenFilesRequest>> requests() {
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
  std::deque<std::vector<std::filesystem::path>> file_answers_;
  std::vector<std::variant<SaveFileRequest, FolderRequest, OpenFilesRequest>> requests_;
};

}  // namespace nivora::platform
