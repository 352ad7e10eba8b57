// The tray icon on Linux: libayatana-appindicator, when the desktop has a notification area.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <X11/Xlib.h>

#include "src/platform/linux/app_icon.hpp"
#include "src/platform/tray.hpp"

namespace nivora::platform {

namespace {

// A StatusNotifierItem host (the name of the watcher on the session bus) or an XEmbed tray (the
// owner of the system tray selection) can show the icon; without either the icon would go nowhere.
bool tray_host_present() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply != nullptr) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
      if (owned) return true;
    }
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  // The tray belongs to another program: GDK answers only for windows of this process, the X server for all.
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

class AppIndicatorTray final : public Tray {
 public:
  std::expected<void, std::string> create(const std::string& id, const std::string& tooltip,
                                          const std::vector<TrayItem>& items,
                                          std::function<void(const std::string&)> on_item,
                                          std::function<void()> on_activate) override {
    if (indicator_ != nullptr) return std::unexpected(std::string("tray icon exists"));
    if (!tray_host_present()) return std::unexpected(std::string("no notification area on this desktop"));
    on_item_ = std::move(on_item);
    on_activate_ = std::move(on_activate);
    indicator_ = app_indicator_new(id.c_str(), kAppIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return std::unexpected(std::string("the tray icon could not be made"));
    // The host looks the icon's name up in the item's own theme folder (the StatusNotifierItem's
    // IconThemePath; the XEmbed fallback adds it to GTK's theme), so a build that is not installed
    // still shows its icon.
    if (auto folder = app_icon_theme_folder()) app_indicator_set_icon_theme_path(indicator_, folder->c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return set_menu(items);
  }

  std::expected<void, std::string> set_menu(const std::vector<TrayItem>& items) override {
    if (indicator_ == nullptr) return std::unexpected(std::string("no tray icon"));
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* first = nullptr;
    for (const auto& item : items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      g_object_set_data_full(G_OBJECT(entry), "nivora-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(&AppIndicatorTray::on_activate_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      if (first == nullptr) first = entry;
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // A middle click on the icon (the only click the desktop hands to the program) opens the first item.
    if (first != nullptr) app_indicator_set_secondary_activate_target(indicator_, first);
    return {};
  }

  void set_tooltip(const std::string& tooltip) override {
    if (indicator_ != nullptr) app_indicator_set_title(indicator_, tooltip.c_str());
  }

 private:
  static void on_activate_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nivora-id"));
    if (id != nullptr && self->on_item_) self->on_item_(id);
  }

  AppIndicator* indicator_ = nullptr;
  std::function<void(const std::string&)> on_item_;
  std::function<void()> on_activate_;
};

}  // namespace

std::shared_ptr<Tray> create_appindicator_tray() {
  return std::make_shared<AppIndicatorTray>();
}

}  // namespace nivora::platform
