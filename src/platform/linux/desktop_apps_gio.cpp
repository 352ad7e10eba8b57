// Desktop entries, content types and MIME associations through GIO.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "src/platform/desktop_apps.hpp"

namespace nivora::platform {
namespace {

// Three independent requests to GIO, with no state kept between calls: start the program of a
// desktop file, guess a MIME type from a file name alone, and find the default application's id
// for a type. What GIO hands over is copied into standard types and released before a method
// returns, so callers hold no GLib memory.
class GioDesktopApps final : public DesktopApps {
 public:
  std::expected<void, std::string> launch_entry(const std::filesystem::path& entry) override {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return std::unexpected("ярлык " + entry.string() + " не читается");
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error) != FALSE;
    // The text is copied because error->message is freed together with the error just below.
    std::string reason = error != nullptr ? error->message : "программа не запустилась";
    if (error != nullptr) g_error_free(error);
    g_object_unref(info);
    if (!launched) return std::unexpected(reason);
    return {};
  }

  std::optional<std::string> mime_type_of_name(const std::string& name) override {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    if (type == nullptr) return std::nullopt;
    gchar* mime = g_content_type_get_mime_type(type);
    g_free(type);
    if (mime == nullptr) return std::nullopt;
    std::string result(mime);
    g_free(mime);
    // An uncertain octet-stream means GIO recognised nothing, so it becomes no answer; an
    // uncertain guess of another type is still returned.
    if (uncertain && result == "application/octet-stream") return std::nullopt;
    return result;
  }

  std::optional<std::string> default_application(const std::string& mime) override {
    GAppInfo* app = g_app_info_get_default_for_type(mime.c_str(), FALSE);
    if (app == nullptr) return std::nullopt;
    const char* id = g_app_info_get_id(app);
    std::optional<std::string> result;
    if (id != nullptr && *id != '\0') result = std::string(id);
    g_object_unref(app);
    return result;
  }
};

}  // namespace

std::shared_ptr<DesktopApps> create_gio_desktop_apps() {
  return std::make_shared<GioDesktopApps>();
}

}  // namespace nivora::platform
