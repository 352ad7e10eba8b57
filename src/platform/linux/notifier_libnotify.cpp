// Notifications through libnotify (the desktop's org.freedesktop.Notifications server).
#include <libnotify/notify.h>

#include <mutex>

#include "src/platform/notifier.hpp"

namespace nivora::platform {

namespace {

// Every call goes through init() first, so libnotify starts on first use and not when the object
// is made.
class LibnotifyNotifier final : public Notifier {
 public:
  bool available() override {
    if (!init()) return false;
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* spec = nullptr;
    // A started library does not mean a running server, so the server itself is asked. The strings
    // start as null, which g_free accepts, so they can be freed without looking at the answer.
    const bool answered = notify_get_server_info(&name, &vendor, &version, &spec) != FALSE;
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return answered;
  }

  std::expected<void, std::string> show(const std::string& title, const std::string& body,
                                        std::function<void()> on_click) override {
    if (!init()) return std::unexpected(std::string("notifications: libnotify did not start"));
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    // The callback moves to the heap because the click comes after show() has returned. The action
    // owns it from here and deletes it through the free function below when the notification lets
    // go of the action.
    auto* click = new std::function<void()>(std::move(on_click));
    notify_notification_add_action(
        note, "default", "Open",
        [](NotifyNotification*, char*, gpointer data) {
          auto* callback = static_cast<std::function<void()>*>(data);
          if (*callback) (*callback)();
        },
        click, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // The notification object lives until it is closed, so that its action can still arrive.
    g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }),
                     nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(note, &error)) {
      std::string text = error != nullptr ? error->message : "not shown";
      if (error != nullptr) g_error_free(error);
      // A notification that was not shown gets no "closed" signal to release it, so the reference
      // is dropped here, and the callback goes with it.
      g_object_unref(note);
      return std::unexpected("notifications: " + text);
    }
    return {};
  }

 private:
  static bool init() {
    static std::once_flag once;
    static bool ready = false;
    // Concurrent first calls wait for the same single start. A failed start is remembered and not
    // tried again.
    std::call_once(once, [] { ready = notify_init("NIVORA") != FALSE; });
    return ready;
  }
};

}  // namespace

std::shared_ptr<Notifier> create_libnotify_notifier() {
  return std::make_shared<LibnotifyNotifier>();
}

}  // namespace nivora::platform
