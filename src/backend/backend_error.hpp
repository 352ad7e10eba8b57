// The backend's error record and account summary, their JSON forms, and the two error mappings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nivora::backend {

using Json = nlohmann::json;

struct TransportFailure;

// The failure value of every backend operation; status 0 means no HTTP reply was involved.
struct BackendError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;
  std::optional<Json> details;

  bool operator==(const BackendError&) const = default;
};

// The account summary that the session commands return to the page.
struct AccountInfo {
  std::optional<Json> user;
  std::optional<Json> balance;
  bool beta_notice_required = false;
  std::string device_id;
};

// Fixed records, written in field order: {code, message, status[, details]}.
[[nodiscard]] nlohmann::ordered_json serialize_backend_error(const BackendError& error);
// {user, balance, beta_notice_required, device_id}, all four always present.
[[nodiscard]] nlohmann::ordered_json serialize_account_info(const AccountInfo& info);

// Messages the page shows, exactly as the product words them.
inline constexpr std::string_view kMessageNeedSignIn = "Требуется вход в аккаунт";
inline constexpr std::string_view kMessageTimeout = "Превышено время ожидания ответа сервера";
inline constexpr std::string_view kMessageNoDescription = "Сервер вернул ошибку без описания";
inline constexpr std::string_view kMessageNoAccessToken = "В ответе нет access_token";
inline constexpr std::string_view kMessageStopped = "Выполнение остановлено пользователем";

[[nodiscard]] BackendError unauthorized_error();
[[nodiscard]] BackendError timeout_error();
// The user's stop of a tool's backend call; callers recognise a stop by its code alone.
[[nodiscard]] BackendError stopped_reply();

// An error reply of the backend (status outside 200..299) as an error record.
[[nodiscard]] BackendError map_backend_error(const Json& body, std::uint16_t status);
// A request that could not be sent or whose exchange broke off.
[[nodiscard]] BackendError map_transport_error(const TransportFailure& failure);

}  // namespace nivora::backend
