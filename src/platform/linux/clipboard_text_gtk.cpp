// Clipboard text through the GTK clipboard, always touched on the UI thread.
#include <gtk/gtk.h>

#include <chrono>
#include <future>

#include "src/platform/clipboard_text.hpp"
#include "src/platform/shell.hpp"

namespace nivora::platform {
namespace {

// An owner that never answers must not hold a tool call forever.
constexpr auto kOwnerPatience = std::chrono::seconds(2);

using ReadOutcome = std::expected<std::optional<std::string>, ClipboardError>;

class GtkClipboardText final : public ClipboardText {
 public:
  explicit GtkClipboardText(Shell& shell) : shell_(shell) {}

  ReadOutcome read_text() override {
    // On the thread that owns the main context, waiting on a future would block the loop that has
    // to run the posted task. The GTK wait call keeps that loop running until the text arrives.
    if (g_main_context_is_owner(g_main_context_default())) {
      gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::optional<std::string> value;
      if (text != nullptr) value = std::string(text);
      g_free(text);
      return value;
    }
    // Shared, because the caller may give up after kOwnerPatience while the request is still
    // pending; the late callback then still has a live promise to fill.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = answer->get_future();
    shell_.post_to_ui([answer] {
      // GTK carries only a raw pointer, so this heap copy of the shared_ptr keeps the promise
      // alive until the callback deletes it.
      auto* holder = new std::shared_ptr<std::promise<std::optional<std::string>>>(answer);
      gtk_clipboard_request_text(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* held = static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
            std::optional<std::string> value;
            // The text belongs to GTK during the callback and is copied here. Null becomes
            // nullopt, a successful read without text, unlike busy.
            if (text != nullptr) value = std::string(text);
            (*held)->set_value(std::move(value));
            delete held;
          },
          holder);
    });
    if (result.wait_for(kOwnerPatience) != std::future_status::ready) return std::unexpected(ClipboardError::busy);
    return result.get();
  }

  std::expected<void, ClipboardError> write_text(const std::string& text) override {
    const auto put = [](const std::string& value) {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), value.data(), static_cast<gint>(value.size()));
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      put(text);
      return {};
    }
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    // The text is captured by value because the task can run after a timed-out caller has
    // returned. For the same reason busy means unconfirmed, not cancelled: the queued write may
    // still happen.
    shell_.post_to_ui([done, text, put] {
      put(text);
      done->set_value();
    });
    if (result.wait_for(kOwnerPatience) != std::future_status::ready) return std::unexpected(ClipboardError::busy);
    return {};
  }

 private:
  Shell& shell_;
};

}  // namespace

std::shared_ptr<ClipboardText> create_gtk_clipboard_text(Shell& shell) {
  return std::make_shared<GtkClipboardText>(shell);
}

}  // namespace nivora::platform
