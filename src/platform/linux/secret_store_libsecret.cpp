// Secret store on libsecret: one item per target name in the default collection, value as raw bytes.
#include "src/platform/secret_store_libsecret.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/utf8.hpp"

namespace nivora::platform {

namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr std::chrono::milliseconds kBusConnectLimit{1000};
constexpr int kBusCallLimitMs = 1000;

// The session bus as GLib finds it, without its last resort: with neither an address nor the
// per-user socket it would "autolaunch" a bus of its own (through X11), whose keyring nobody has
// unlocked and whose unlock prompt nobody answers.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// Cancels a GIO operation that outlives its limit.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~CancelAfter() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;
  [[nodiscard]] GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread timer_;
};

// Why no Secret Service can answer now, or nothing when one can. Checked before every operation on
// a private connection with short limits, so that a session without the service fails at once
// instead of waiting on D-Bus: the service must be running (no activation, which would start a
// keyring whose first use waits on an unlock prompt).
std::optional<std::string> secret_service_missing() {
  const auto address = session_bus_address();
  if (!address) {
    return std::string(
        "служба Secret Service недоступна: в этом сеансе нет шины D-Bus (DBUS_SESSION_BUS_ADDRESS не задан)");
  }
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  {
    CancelAfter limit(kBusConnectLimit);
    bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, limit.get(), &error);
  }
  if (bus == nullptr) {
    std::string reason = "служба Secret Service недоступна: шина D-Bus сеанса не отвечает (" +
                         std::string(error != nullptr ? error->message : "нет соединения") + ")";
    g_clear_error(&error);
    return reason;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusCallLimitMs, nullptr, &error);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (owned != TRUE) {
    return std::string(
        "служба Secret Service не запущена в этом сеансе D-Bus: запустите хранилище паролей (например, "
        "gnome-keyring, KWallet или KeePassXC)");
  }
  return std::nullopt;
}

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      kSecretSchemaName,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{kSecretTargetAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// The system error text of a GLib error: its message, " (os error ", its code and ")".
std::string error_text(GError* error) {
  std::string text = error != nullptr ? std::string(error->message) + " (os error " + std::to_string(error->code) + ")"
                                      : std::string("unknown error (os error 0)");
  if (error != nullptr) g_error_free(error);
  return text;
}

constexpr std::string_view kReadFailed = "Не удалось прочитать учётные данные: ";
constexpr std::string_view kWriteFailed = "Не удалось сохранить учётные данные в хранилище секретов: ";
constexpr std::string_view kDeleteFailed = "Не удалось удалить учётные данные: ";

std::unexpected<std::string> failure(std::string_view prefix, std::string reason) {
  return std::unexpected(std::string(prefix) + reason);
}

class LibsecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view name) override {
    if (auto missing = secret_service_missing()) return failure(kReadFailed, std::move(*missing));
    const std::string target(name);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), nullptr, &error, kSecretTargetAttribute, target.c_str(), nullptr);
    if (error != nullptr) return failure(kReadFailed, error_text(error));
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string copy(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    // A damaged value is an error, not a missing one.
    if (auto fault = base::utf8_fault(copy)) return std::unexpected(*fault);
    return std::optional<std::string>(std::move(copy));
  }

  std::expected<void, std::string> write(std::string_view name, std::string_view value) override {
    if (auto missing = secret_service_missing()) return failure(kWriteFailed, std::move(*missing));
    const std::string target(name);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), secret, nullptr, &error,
                                          kSecretTargetAttribute, target.c_str(), nullptr);
    secret_value_unref(secret);
    if (!stored || error != nullptr) return failure(kWriteFailed, error_text(error));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view name) override {
    if (auto missing = secret_service_missing()) return failure(kDeleteFailed, std::move(*missing));
    const std::string target(name);
    GError* error = nullptr;
    // FALSE without an error means nothing matched, which counts as success.
    secret_password_clear_sync(schema(), nullptr, &error, kSecretTargetAttribute, target.c_str(), nullptr);
    if (error != nullptr) return failure(kDeleteFailed, error_text(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> create_libsecret_store() {
  return std::make_shared<LibsecretStore>();
}

}  // namespace nivora::platform
