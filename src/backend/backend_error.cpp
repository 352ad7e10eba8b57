// Error records of the backend client and the mappings from replies and transport failures.
#include "src/backend/backend_error.hpp"

#include "src/backend/http_client.hpp"

namespace nivora::backend {

// Builds the client's error records from error replies and transport failures, and writes those
// records and the account summary as JSON. A mapped reply keeps its HTTP status, while a transport
// failure gets status 0. The JSON is ordered, so members appear in the order in which they are
// assigned here.
nlohmann::ordered_json serialize_backend_error(const BackendError& error) {
  nlohmann::ordered_json out;
  out["code"] = error.code;
  out["message"] = error.message;
  out["status"] = error.status;
  if (error.details) out["details"] = *error.details;
  return out;
}

nlohmann::ordered_json serialize_account_info(const AccountInfo& info) {
  nlohmann::ordered_json out;
  out["user"] = info.user.value_or(Json());
  out["balance"] = info.balance.value_or(Json());
  out["beta_notice_required"] = info.beta_notice_required;
  out["device_id"] = info.device_id;
  return out;
}

// Has the code and status of a 401 reply that names no code of its own, though it is also returned
// when no token could be had and nothing was sent.
BackendError unauthorized_error() {
  return {"unauthorized", std::string(kMessageNeedSignIn), 401, std::nullopt};
}

BackendError timeout_error() {
  return {"timeout", std::string(kMessageTimeout), 0, std::nullopt};
}

BackendError stopped_reply() {
  return {"stopped", std::string(kMessageStopped), 0, std::nullopt};
}

BackendError map_backend_error(const Json& body, std::uint16_t status) {
  const Json* error = nullptr;
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_object()) error = &*it;
  }
  // Gives null both for a reply without an error object and for a missing key, so the reads below
  // need one test each.
  auto member = [error](const char* key) -> const Json* {
    if (error == nullptr) return nullptr;
    auto it = error->find(key);
    return it == error->end() ? nullptr : &*it;
  };

  BackendError mapped;
  mapped.status = status;
  // The server's own code wins over the status: a 403 without a code becomes "forbidden", a 500
  // without one "http_error".
  if (const Json* code = member("code"); code != nullptr && code->is_string()) {
    mapped.code = code->get<std::string>();
  } else {
    switch (status) {
      case 401:
        mapped.code = "unauthorized";
        break;
      case 403:
        mapped.code = "forbidden";
        break;
      case 404:
        mapped.code = "not_found";
        break;
      case 429:
        mapped.code = "rate_limited";
        break;
      default:
        mapped.code = "http_error";
        break;
    }
  }
  const Json* message = member("message");
  mapped.message =
      message != nullptr && message->is_string() ? message->get<std::string>() : std::string(kMessageNoDescription);
  // Copied whatever their JSON type; without them the optional stays empty and the serialized
  // record has no such member.
  if (const Json* details = member("details")) mapped.details = *details;
  return mapped;
}

BackendError map_transport_error(const TransportFailure& failure) {
  // Timeout and stop keep their own codes, so callers can tell them from a lost connection.
  if (failure.kind == TransportFailureKind::timeout) return timeout_error();
  if (failure.kind == TransportFailureKind::stopped) return stopped_reply();
  return {"network_unavailable", "Нет связи с сервером: " + failure.description, 0, std::nullopt};
}

}  // namespace nivora::backend
