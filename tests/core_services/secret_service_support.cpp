// Direct Secret Service access for the secret store tests.
#include "tests/core_services/secret_service_support.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "src/platform/secret_store_libsecret.hpp"

namespace nivora::test {

// Reaches the Secret Service without going through the app's own store. One function asks the bus
// daemon whether the service's name has an owner, waiting at most 2000 ms; the other stores bytes
// through libsecret. Failures arrive as a GError, which is freed here and turned into false or
// into the error's text.
bool secret_service_answers() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  // Released before the reply is checked, so both ways out have let go of the connection.
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

std::string secret_service_raw_write(const std::string& name, const std::string& bytes) {
  // Uses the store's own schema name and attribute, so the store finds the item under the same
  // target name.
  static const SecretSchema schema = {
      platform::kSecretSchemaName,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{platform::kSecretTargetAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  // The length is passed along, so bytes that are not valid UTF-8 or contain zeros are stored as
  // they are.
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  GError* error = nullptr;
  secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, name.c_str(), value, nullptr, &error,
                                    platform::kSecretTargetAttribute, name.c_str(), nullptr);
  secret_value_unref(value);
  if (error == nullptr) return "";
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace nivora::test
