// Secret store on libsecret: one item per target name in the default collection, value as raw bytes.
#include "src/platform/secret_store_libsecret.hpp"

#include <libsecret/secret.h>

#include "src/core_services/text.hpp"

namespace nivora::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      kSecretSchemaName,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{kSecretTargetAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// The system error text of a GLib error: its message, " (os error ", its code and ")".
std::string error_text(GError* error) {
  std::string text = error != nullptr ? std::string(error->message) + " (os error " + std::to_string(error->code) + ")"
                                      : std::string("unknown error (os error 0)");
  if (error != nullptr) g_error_free(error);
  return text;
}

class LibsecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view name) override {
    const std::string target(name);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), nullptr, &error, kSecretTargetAttribute, target.c_str(), nullptr);
    if (error != nullptr) return std::unexpected("Не удалось прочитать учётные данные: " + error_text(error));
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string copy(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    // A damaged value is an error, not a missing one.
    if (auto fault = core_services::utf8_fault(copy)) return std::unexpected(*fault);
    return std::optional<std::string>(std::move(copy));
  }

  std::expected<void, std::string> write(std::string_view name, std::string_view value) override {
    const std::string target(name);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(),
                                                              secret, nullptr, &error, kSecretTargetAttribute,
                                                              target.c_str(), nullptr);
    secret_value_unref(secret);
    if (!stored || error != nullptr) {
      return std::unexpected("Не удалось сохранить учётные данные в Credential Manager (код " + error_text(error) +
                             ")");
    }
    return {};
  }

  std::expected<void, std::string> remove(std::string_view name) override {
    const std::string target(name);
    GError* error = nullptr;
    // FALSE without an error means nothing matched, which counts as success.
    secret_password_clear_sync(schema(), nullptr, &error, kSecretTargetAttribute, target.c_str(), nullptr);
    if (error != nullptr) return std::unexpected("Не удалось удалить учётные данные: " + error_text(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> create_libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace nivora::platform
