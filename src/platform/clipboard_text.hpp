// Text on the system clipboard.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace nivora::platform {

enum class ClipboardError {
  busy,      // the clipboard's owner did not answer in time
  rejected,  // the system did not take the text
};

class ClipboardText {
 public:
  virtual ~ClipboardText() = default;
  // The clipboard's text (possibly empty); none when it holds no text.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, ClipboardError> read_text() = 0;
  // Puts `text` on the clipboard, replacing what was there.
  [[nodiscard]] virtual std::expected<void, ClipboardError> write_text(const std::string& text) = 0;
};

class Shell;

// The GTK clipboard (CLIPBOARD selection), used on the UI thread; the calling worker waits.
[[nodiscard]] std::shared_ptr<ClipboardText> create_gtk_clipboard_text(Shell& shell);

}  // namespace nivora::platform
