// What the desktop knows of applications: starting the application of a desktop entry, the MIME type
// of a file name, and the default application of a type.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace nivora::platform {

class DesktopApps {
 public:
  virtual ~DesktopApps() = default;
  // Starts the application of a desktop entry file as the desktop's own launcher does; the launcher's
  // text of why it did not start.
  [[nodiscard]] virtual std::expected<void, std::string> launch_entry(const std::filesystem::path& entry) = 0;
  // The MIME type the shared MIME database gives a file name; none when it does not know the name.
  [[nodiscard]] virtual std::optional<std::string> mime_type_of_name(const std::string& name) = 0;
  // The desktop-file id ("org.gnome.Evince.desktop") of the default application of a MIME type as the
  // MIME associations record it; none without one.
  [[nodiscard]] virtual std::optional<std::string> default_application(const std::string& mime) = 0;
};

// Linux: GIO's desktop entries (GDesktopAppInfo), content types and MIME associations.
[[nodiscard]] std::shared_ptr<DesktopApps> create_gio_desktop_apps();

}  // namespace nivora::platform
