// The page's own backend calls (authorised and public) and the client's identity report.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>

#include "src/backend/commands.hpp"

namespace nivora::backend {

namespace {

// Serves three page commands on top of BackendState. api_request accepts GET, POST and PUT in any
// letter case and leaves the exchange to authorized_request, while api_public_get sends a plain
// GET under this time limit and checks the status itself. backend_info gathers the client's
// settings and reads the secret store.
constexpr std::chrono::seconds kPublicGetLimit{15};

// Full Unicode upper-casing ("ß" becomes "SS"), so the message shows what was compared.
std::string unicode_upper(const std::string& text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(text);
  // The root locale keeps the result independent of the user's language; Turkish rules, for
  // example, upper-case "i" differently.
  wide.toUpper(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace

std::expected<Json, BackendError> api_request(BackendState& state, const std::string& method, const std::string& path,
                                              const Json& body) {
  const std::string upper = unicode_upper(method);
  HttpMethod chosen;
  if (upper == "GET") {
    chosen = HttpMethod::get;
  } else if (upper == "POST") {
    chosen = HttpMethod::post;
  } else if (upper == "PUT") {
    chosen = HttpMethod::put;
  } else {
    return std::unexpected(BackendError{"bad_request", "Метод " + upper + " не поддерживается", 0, std::nullopt});
  }
  std::optional<Json> sent_body;
  // A JSON null means no body at all, while an empty object is still sent as one.
  if (!body.is_null()) sent_body = body;
  return state.authorized_request(chosen, path, sent_body);
}

std::expected<Json, BackendError> api_public_get(BackendState& state, const std::string& path) {
  auto sent = state.send_plain(HttpMethod::get, path, std::nullopt, state.valid_access_token(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(kPublicGetLimit));
  if (!sent) return std::unexpected(sent.error());
  // Only 200 to 299 count as success, so a 304 is mapped to an error too.
  if (sent->status < 200 || sent->status > 299) return std::unexpected(map_backend_error(sent->body, sent->status));
  return std::move(sent->body);
}

nlohmann::ordered_json backend_info(BackendState& state) {
  auto stored = state.secrets().read(state.refresh_token_key());
  nlohmann::ordered_json info;
  info["base_url"] = state.base_url();
  info["device_id"] = state.device_id();
  info["app_version"] = state.app_version();
  info["os"] = BackendState::kOsName;
  info["os_version"] = state.os_version();
  // False both when the read failed and when it found no token.
  info["has_stored_session"] = stored.has_value() && stored->has_value();
  return info;
}

}  // namespace nivora::backend
