// A clipboard text for tests: holds what was written; can be made busy.
#pragma once

#include <mutex>

#include "src/platform/clipboard_text.hpp"

namespace nivora::platform {

// Holds one optional text behind a mutex, shared by the clipboard calls and the test's setters.
// While busy is set, reads and writes both fail and the stored text stays as it was.
class FakeClipboardText final : public ClipboardText {
 public:
  std::expected<std::optional<std::string>, ClipboardError> read_text() override {
    std::lock_guard lock(mutex_);
    if (busy_) return std::unexpected(ClipboardError::busy);
    return text_;
  }
  std::expected<void, ClipboardError> write_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (busy_) return std::unexpected(ClipboardError::busy);
    text_ = text;
    return {};
  }
  void set(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    // Works while busy too; none makes read_text succeed with no text.
    text_ = std::move(text);
  }
  void set_busy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  bool busy_ = false;
};

}  // namespace nivora::platform
