// The account and backend commands of the page, as plain operations on the backend client.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/backend/backend_state.hpp"

namespace nivora {
class App;
}

namespace nivora::backend {

// The four credential sign-ins share one flow and differ by path and credential names.
enum class SignIn { password_login, registration, email_code, flash_call };

[[nodiscard]] std::expected<AccountInfo, BackendError> sign_in_request(BackendState& state, SignIn kind,
                                                                       const std::string& first,
                                                                       const std::string& second,
                                                                       bool expect_guest_upgrade);
[[nodiscard]] std::expected<AccountInfo, BackendError> auth_guest(BackendState& state);
[[nodiscard]] std::expected<Json, BackendError> auth_send_code(BackendState& state, const std::string& email,
                                                               const std::string& purpose);
[[nodiscard]] std::expected<Json, BackendError> auth_request_flash_call(BackendState& state, const std::string& phone);

// None when no refresh token is stored.
[[nodiscard]] std::expected<std::optional<AccountInfo>, BackendError> auth_restore(BackendState& state);
void auth_logout(BackendState& state);
[[nodiscard]] std::expected<AccountInfo, BackendError> auth_reset_password(BackendState& state,
                                                                           const std::string& email,
                                                                           const std::string& code,
                                                                           const std::string& password);

[[nodiscard]] std::expected<Json, BackendError> api_request(BackendState& state, const std::string& method,
                                                            const std::string& path, const Json& body);
[[nodiscard]] std::expected<Json, BackendError> api_public_get(BackendState& state, const std::string& path);
[[nodiscard]] nlohmann::ordered_json backend_info(BackendState& state);

// The object key of the stored trace, or null.
[[nodiscard]] std::expected<Json, BackendError> upload_trace(BackendState& state, const std::string& task_id,
                                                             const std::string& trace_json);
// Level 6, a ten-byte header without a name or time, OS byte 255.
[[nodiscard]] std::expected<std::string, std::string> gzip_upload_body(std::string_view text);
// Accepts https:// addresses; plain http only to a loopback host while the backend itself is one.
[[nodiscard]] std::expected<void, BackendError> check_presigned_url(std::string_view upload_url,
                                                                    std::string_view base_url);

// Connects the command bodies; they find the client among the managed states.
void register_backend(App& app);

}  // namespace nivora::backend
