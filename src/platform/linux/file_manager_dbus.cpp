// org.freedesktop.FileManager1.ShowItems over a session-bus connection of our own.
#include <gio/gio.h>

#include <cstdlib>
#include <string_view>

#include "src/platform/file_manager.hpp"

namespace nivora::platform {
namespace {

namespace fs = std::filesystem;

// Asks the desktop's file manager over D-Bus to show an item. DbusFileManager opens a connection,
// checks that the service is running or can be started, and hands the connection to a session
// object, which makes the ShowItems calls and releases it at the end. A null session means there
// is nothing to talk to; a failed call gives an error text instead. The calls are synchronous and
// block the calling thread.
constexpr char kService[] = "org.freedesktop.FileManager1";
constexpr char kObject[] = "/org/freedesktop/FileManager1";
constexpr int kCallTimeoutMs = 10'000;

// A connection of our own to the session bus, or none when there is no bus to reach.
GDBusConnection* session_bus() {
  std::string address;
  if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS"); value != nullptr && *value != '\0') {
    address = value;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    std::error_code ec;
    // With the error_code overload a failed check does not throw; it counts as no socket.
    if (!fs::exists(fs::path(runtime) / "bus", ec)) return nullptr;
    // D-Bus addresses give characters such as ',' and ';' a meaning of their own, so a path
    // holding one must be escaped.
    gchar* escaped = g_dbus_address_escape_value((fs::path(runtime) / "bus").c_str());
    address = std::string("unix:path=") + escaped;
    g_free(escaped);
  } else {
    return nullptr;
  }
  // The message-bus flag makes GIO send the Hello that a bus expects before other messages.
  // Failure gives null and its reason is dropped; on success the caller owns the reference.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Handles two reply shapes: "(b)" is the answer itself, and whatever else is passed gets read as
// "(as)" and searched for kService. A method with a third shape needs its own branch. An error or
// a timeout counts as false.
bool bus_bool_call(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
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
    // "&s" lends a pointer into the reply's data, so the names are not freed here and the reply is
    // released only after the loop.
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
  // A running service settles it with the first call; the list of startable names is fetched only
  // otherwise.
  return bus_bool_call(bus, "NameHasOwner", g_variant_new("(s)", kService), "(b)") ||
         bus_bool_call(bus, "ListActivatableNames", nullptr, "(as)");
}

class DbusFileManagerSession final : public FileManagerSession {
 public:
  // Takes over the caller's reference, which the destructor releases; copying is deleted because
  // two owners would release it twice.
  explicit DbusFileManagerSession(GDBusConnection* bus) : bus_(bus) {}
  ~DbusFileManagerSession() override { g_object_unref(bus_); }
  DbusFileManagerSession(const DbusFileManagerSession&) = delete;
  DbusFileManagerSession& operator=(const DbusFileManagerSession&) = delete;

  std::expected<void, std::string> show(const fs::path& item) override {
    // Null for a relative path, since a file URI needs an absolute one.
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
    if (uri == nullptr) return std::unexpected(std::string("путь не переводится в адрес file://"));
    // "^as" reads the array up to the null entry. The empty string after it in the call is the
    // startup id.
    const gchar* uris[] = {uri, nullptr};
    GError* error = nullptr;
    // kService appears twice because the bus name and the interface name are the same. No reply
    // type is demanded, so whatever reply comes without an error is success.
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kService, kObject, kService, "ShowItems", g_variant_new("(^ass)", uris, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_free(uri);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
    std::string reason = std::string("ShowItems не ответил: ") + (error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(reason));
  }

 private:
  GDBusConnection* bus_;
};

class DbusFileManager final : public FileManager {
 public:
  std::unique_ptr<FileManagerSession> reach() override {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr) return nullptr;
    if (!file_manager_available(bus)) {
      // No session has taken the connection over yet, so it is released here.
      g_object_unref(bus);
      return nullptr;
    }
    return std::make_unique<DbusFileManagerSession>(bus);
  }
};

}  // namespace

std::shared_ptr<FileManager> create_dbus_file_manager() {
  return std::make_shared<DbusFileManager>();
}

}  // namespace nivora::platform
