#include "src/shell_open/file_manager.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <thread>

#include "src/shell_open/opener.hpp"
#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora::shell_open {

namespace fs = std::filesystem;

namespace {

constexpr char kService[] = "org.freedesktop.FileManager1";
constexpr char kObject[] = "/org/freedesktop/FileManager1";
constexpr int kCallTimeoutMs = 10'000;

// A connection of our own to the session bus, or none when there is no bus to reach: never GIO's
// shared one (which ends the process when the bus goes away) and never an autolaunched bus.
GDBusConnection* session_bus() {
  std::string address;
  if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS"); value != nullptr && *value != '\0') {
    address = value;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    std::error_code ec;
    if (!fs::exists(fs::path(runtime) / "bus", ec)) return nullptr;
    gchar* escaped = g_dbus_address_escape_value((fs::path(runtime) / "bus").c_str());
    address = std::string("unix:path=") + escaped;
    g_free(escaped);
  } else {
    return nullptr;
  }
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool bus_bool_call(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                nullptr);
  if (reply == nullptr) return false;
  bool answer = false;
  if (std::string_view(reply_type) == "(b)") {
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    answer = value != FALSE;
  } else {
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
      if (std::string_view(name) == kService) answer = true;
    }
    g_variant_iter_free(names);
  }
  g_variant_unref(reply);
  return answer;
}

// A file manager is running, or the bus can start one.
bool file_manager_available(GDBusConnection* bus) {
  return bus_bool_call(bus, "NameHasOwner", g_variant_new("(s)", kService), "(b)") ||
         bus_bool_call(bus, "ListActivatableNames", nullptr, "(as)");
}

std::string parent_folder(const fs::path& item) {
  fs::path absolute = fs::absolute(item);
  while (absolute.has_filename() == false && absolute.has_parent_path() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return absolute.parent_path().string();
}

}  // namespace

std::expected<void, std::string> show_path_in_folder(std::string_view path) {
  auto existing = existing_path_arg(path);
  if (!existing) return std::unexpected(existing.error());
  const fs::path item = fs::absolute(fs::path(path)).lexically_normal();
  const std::string folder = parent_folder(item);

  if (GDBusConnection* bus = session_bus()) {
    if (file_manager_available(bus)) {
      gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
      if (uri != nullptr) {
        std::string item_uri(uri);
        g_free(uri);
        try {
          tools::spawn_named_thread("show-in-folder", [bus, item_uri, folder] {
            const gchar* uris[] = {item_uri.c_str(), nullptr};
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                bus, kService, kObject, kService, "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
            if (reply != nullptr) {
              g_variant_unref(reply);
            } else {
              tools::trace_note_line("shell_open",
                                     std::string("ShowItems не ответил: ") + (error ? error->message : "?"));
              if (error != nullptr) g_error_free(error);
              if (auto opened = start_opener(folder); !opened) {
                tools::trace_note_line("shell_open", "папка не открылась: " + opened.error());
              }
            }
            g_object_unref(bus);
          }).detach();
          return {};
        } catch (const std::system_error&) {
          // No thread to spare: fall through to opening the folder.
        }
      }
    }
    g_object_unref(bus);
  }
  if (auto opened = start_opener(folder); !opened) {
    return std::unexpected("Не удалось открыть проводник: " + opened.error());
  }
  return {};
}

}  // namespace nivora::shell_open
