// Sign-in, registration, code requests, session restore, logout and password reset.
#include <chrono>

#include "src/backend/commands.hpp"

namespace nivora::backend {

namespace {

// Turns account commands into requests on BackendState, and their replies into an account summary,
// plain JSON or an error record. Commands that open a session send through send_plain and finish
// in adopt_reply, so the tokens of a 2xx reply are stored before the caller sees the account. Code
// requests leave the session alone. Restoring refreshes the token first and then reads /me, both
// against one time budget. Logout reads the stored refresh token before it clears the session,
// because clearing removes that token. The session itself lives in BackendState; nothing is kept
// here.
constexpr std::chrono::seconds kRestoreBudget{20};

// The two keys are the JSON member names under which the first and second credential are sent. The
// views point at string literals, so a route can be returned by value without owning anything.
struct SignInRoute {
  std::string_view path;
  std::string_view first_key;
  std::string_view second_key;
};

// A value that matches no case reaches the last return and is sent as a password login.
SignInRoute route_of(SignIn kind) {
  switch (kind) {
    case SignIn::password_login:
      return {"/auth/login", "email", "password"};
    case SignIn::registration:
      return {"/auth/register", "email", "password"};
    case SignIn::email_code:
      return {"/auth/code/login", "email", "code"};
    case SignIn::flash_call:
      return {"/auth/phone/login", "phone", "code"};
  }
  return {"/auth/login", "email", "password"};
}

// A reply of a command that opens a session: transport and status errors, then adoption.
std::expected<AccountInfo, BackendError> adopt_reply(BackendState& state, std::expected<ReadReply, BackendError> sent) {
  if (!sent) return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) return std::unexpected(map_backend_error(sent->body, sent->status));
  return state.store_token_response(sent->body);
}

// Unlike adopt_reply, this leaves the session untouched. A 2xx reply with an unreadable body comes
// back as null JSON, because send_plain reads bodies leniently.
std::expected<Json, BackendError> plain_reply(std::expected<ReadReply, BackendError> sent) {
  if (!sent) return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) return std::unexpected(map_backend_error(sent->body, sent->status));
  return std::move(sent->body);
}

}  // namespace

std::expected<AccountInfo, BackendError> sign_in_request(BackendState& state, SignIn kind, const std::string& first,
                                                         const std::string& second, bool expect_guest_upgrade) {
  const SignInRoute route = route_of(kind);
  // Decided before the token step, which may clear a guest session whose refresh is refused.
  const bool upgrade = expect_guest_upgrade || state.session_is_guest();
  Json body = Json::object();
  body[route.first_key] = first;
  body[route.second_key] = second;
  body["os"] = BackendState::kOsName;
  body["os_version"] = state.os_version();
  body["hardware_id"] = state.hardware_id();
  body["expect_guest_upgrade"] = upgrade;
  // This may run a token refresh. If no token can be had, the reason is dropped and the request
  // goes out without an Authorization header.
  const std::optional<std::string> bearer = state.current_access_token();
  return adopt_reply(state, state.send_plain(HttpMethod::post, route.path, body, bearer));
}

std::expected<AccountInfo, BackendError> auth_guest(BackendState& state) {
  Json body = Json::object();
  body["hardware_id"] = state.hardware_id();
  body["os"] = BackendState::kOsName;
  body["os_version"] = state.os_version();
  return adopt_reply(state, state.send_plain(HttpMethod::post, "/auth/guest", body, std::nullopt));
}

std::expected<Json, BackendError> auth_send_code(BackendState& state, const std::string& email,
                                                 const std::string& purpose) {
  Json body = Json::object();
  body["email"] = email;
  body["purpose"] = purpose;
  return plain_reply(state.send_plain(HttpMethod::post, "/auth/code", body, std::nullopt));
}

std::expected<Json, BackendError> auth_request_flash_call(BackendState& state, const std::string& phone) {
  Json body = Json::object();
  body["phone"] = phone;
  return plain_reply(state.send_plain(HttpMethod::post, "/auth/phone/call", body, std::nullopt));
}

std::expected<std::optional<AccountInfo>, BackendError> auth_restore(BackendState& state) {
  // Fixed before the refresh, so that the time it takes is charged to /me as well: a refresh of 15
  // seconds leaves about 5 of the 20.
  const auto budget_end = std::chrono::steady_clock::now() + kRestoreBudget;
  auto refreshed = state.refresh_access_token(kRestoreBudget);
  if (!refreshed) return std::unexpected(refreshed.error());
  // No session to restore, for instance because no refresh token is stored, is an empty result and
  // not an error.
  if (!*refreshed) return std::optional<AccountInfo>();

  // What the refresh (and any wait for another one) used of the budget is gone; the core sends
  // nothing once none is left.
  const auto left =
      std::max(std::chrono::ceil<std::chrono::milliseconds>(budget_end - std::chrono::steady_clock::now()),
               std::chrono::milliseconds(0));
  auto me = state.send_backend_request(HttpMethod::get, "/me", std::nullopt, left);
  if (!me) return std::unexpected(me.error());

  AccountInfo info;
  // A reply that is not an object still counts as restored, with user and balance left empty.
  if (me->is_object()) {
    if (auto it = me->find("user"); it != me->end()) info.user = *it;
    if (auto it = me->find("balance"); it != me->end()) info.balance = *it;
    auto beta = me->find("beta_notice_required");
    // A missing or non-boolean member counts as false; the type is tested first because
    // get<bool>() throws on another type.
    info.beta_notice_required = beta != me->end() && beta->is_boolean() && beta->get<bool>();
  }
  info.device_id = state.device_id();
  return std::optional<AccountInfo>(std::move(info));
}

void auth_logout(BackendState& state) {
  // An unreadable store counts as no token: the local sign-out below happens all the same.
  auto stored = state.secrets().read(state.refresh_token_key());
  if (stored && *stored) {
    Json body = Json::object();
    body["refresh_token"] = **stored;
    (void)state.send_plain(HttpMethod::post, "/auth/logout", body, std::nullopt);
  }
  // Reached whatever the server answered, so signing out also works without a connection.
  state.clear_session();
}

// A successful reset also signs in: its reply is adopted like that of a login, tokens included.
std::expected<AccountInfo, BackendError> auth_reset_password(BackendState& state, const std::string& email,
                                                             const std::string& code, const std::string& password) {
  Json body = Json::object();
  body["code"] = code;
  body["email"] = email;
  body["os"] = BackendState::kOsName;
  body["os_version"] = state.os_version();
  body["password"] = password;
  return adopt_reply(state, state.send_plain(HttpMethod::post, "/auth/password/reset", body, std::nullopt));
}

}  // namespace nivora::backend
