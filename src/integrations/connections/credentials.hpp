// Mailbox secrets in the OS secret store, the choice of a mailbox, its credentials (renewing an OAuth
// token through the backend when it is about to expire) and the bridge that posts JSON to the backend.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/backend/backend_error.hpp"
#include "src/integrations/connections/records.hpp"
#include "src/integrations/connections/registry.hpp"
#include "src/platform/secret_store.hpp"

namespace nivora {
class App;
}

namespace nivora::connections {

// What the connection code needs of the application: the secret store, the backend (whose failures
// keep their error record, code included) and the device id.
struct ConnectionServices {
  std::shared_ptr<platform::SecretStore> secrets;
  std::function<std::expected<Json, backend::BackendError>(const std::string& path, const Json& body)> backend_post;
  std::function<std::string()> device_id;
};
[[nodiscard]] ConnectionServices connection_services(App& app);

inline constexpr std::string_view kNoAccountBackend =
    "Подключение ящиков доступно только в приложении с аккаунтом НИВОРЫ";

[[nodiscard]] std::string password_secret_name(std::string_view id);
[[nodiscard]] std::string oauth_secret_name(std::string_view id);

[[nodiscard]] std::expected<std::optional<OauthSecret>, std::string> read_oauth_secret(
    const ConnectionServices& services, std::string_view id);
[[nodiscard]] std::expected<void, std::string> write_oauth_secret(const ConnectionServices& services,
                                                                  std::string_view id, const OauthSecret& secret);
void delete_connection_secrets(const ConnectionServices& services, std::string_view id);

[[nodiscard]] std::optional<ConnectionRecord> find_mail_connection(const Registry& registry,
                                                                   const std::optional<std::string>& selector);
[[nodiscard]] std::expected<MailCredentials, std::string> mail_credentials(const ConnectionServices& services,
                                                                           const std::optional<std::string>& selector);

// Provider keys that may stand in a backend path: 1 to 32 bytes of a-z, 0-9, "_", "-".
[[nodiscard]] std::expected<void, std::string> check_provider_key(std::string_view provider);

// The clock token expiry and the pending OAuth begin read (ms since the epoch); tests replace it.
[[nodiscard]] std::uint64_t connections_clock_ms();
void set_credentials_clock(std::function<std::uint64_t()> clock);

}  // namespace nivora::connections
