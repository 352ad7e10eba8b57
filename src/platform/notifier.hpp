// Desktop notifications of the operating system.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace nivora::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Whether a notification server answers on this desktop.
  [[nodiscard]] virtual bool available() = 0;
  // Shows one notification; `on_click` runs (on the UI thread) when the user activates it.
  virtual std::expected<void, std::string> show(const std::string& title, const std::string& body,
                                                std::function<void()> on_click) = 0;
};

// libnotify on the session bus.
[[nodiscard]] std::shared_ptr<Notifier> create_libnotify_notifier();

}  // namespace nivora::platform
