// Connecting mailboxes: saving a connection after a login test, the OAuth flow with PKCE through the
// backend and the app's deep link, and the page's seven connection commands.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/backend/backend_error.hpp"
#include "src/integrations/connections/credentials.hpp"

namespace nivora {
class App;
}

namespace nivora::connections {

// A failed connection command: the text the user and the logs see, as the commands word it, and the
// machine code the page decides by. A backend refusal keeps the backend's own record (its code, status
// and details); the connection's own failures have status 0 and one of the codes below.
using ConnectionError = backend::BackendError;
inline constexpr std::string_view kConnectionNotFound = "connection_not_found";  // no such connection id
inline constexpr std::string_view kBrowserNotOpened = "browser_not_opened";      // the consent page did not open
inline constexpr std::string_view kNoMailboxAccess = "no_mailbox_access";        // the provider granted no token
inline constexpr std::string_view kOauthStateInvalid = "oauth_state_invalid";    // nothing pending, or it expired
// The login test's failures carry the mail error's own kind ("reauth_required", "provider_error",
// "not_found", "needs_connection"); anything else is "failed".
inline constexpr std::string_view kConnectionFailed = "failed";

struct SaveRequest {
  std::string provider;
  std::string account;
  std::string auth;  // "app_password" or "oauth"
  std::vector<std::string> scopes;
  std::optional<OauthSecret> oauth;
  std::optional<std::string> password;
  std::optional<CustomServer> server;
};

[[nodiscard]] std::string provider_display_name(std::string_view provider);
// Tests the new secret with a fresh login first; only then replaces the stored secret and the record.
[[nodiscard]] std::expected<ConnectionRecord, ConnectionError> save_mail_connection(const ConnectionServices& services,
                                                                                    const SaveRequest& request);

struct ImapConnectArgs {
  std::string provider;
  std::string address;
  std::string password;
  std::optional<std::string> imap_host;
  std::optional<std::uint16_t> imap_port;
  std::optional<std::string> smtp_host;
  std::optional<std::uint16_t> smtp_port;
};
[[nodiscard]] std::expected<ConnectionRecord, ConnectionError> imap_connect_body(const ConnectionServices& services,
                                                                                 const ImapConnectArgs& args);
[[nodiscard]] std::expected<Json, ConnectionError> connection_set_default_body(std::string_view id);
[[nodiscard]] std::expected<void, ConnectionError> connection_remove_body(const ConnectionServices& services,
                                                                          std::string_view id);

// ---- OAuth ----
struct Pkce {
  std::string verifier;
  std::string challenge;
};
[[nodiscard]] Pkce make_pkce();
[[nodiscard]] std::expected<void, std::string> require_https_consent_url(std::string_view url);

struct OauthBegun {
  std::string state;
  std::string authorize_url;
};
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;
[[nodiscard]] std::expected<OauthBegun, ConnectionError> oauth_begin(const ConnectionServices& services,
                                                                     const std::string& provider,
                                                                     const UrlOpener& open);
[[nodiscard]] std::expected<ConnectionRecord, ConnectionError> oauth_complete_body(const ConnectionServices& services,
                                                                                   const std::string& code,
                                                                                   const std::string& state);
[[nodiscard]] std::optional<std::string> find_deep_link_arg(const std::vector<std::string>& arguments);
// Keeps the link as the pending OAuth return and tells the pages; true when an argument was a link.
bool handle_oauth_deep_link(App& app, const std::vector<std::string>& arguments);
[[nodiscard]] std::optional<std::string> take_pending_oauth_callback();

// The system browser: xdg-open with the URL as one argument, waited for at most `patience` (an
// opener that runs the browser in the foreground has started it, which is all that is asked). In
// end-to-end runs with NIVORA_OPEN_URL_LOG set, the URL is appended to that file instead.
[[nodiscard]] std::expected<void, std::string> open_in_browser(
    const std::string& url, std::chrono::milliseconds patience = std::chrono::seconds(10));

// The seven connection commands, the deep-link hand-over and the logout when the last task ends.
void register_connections(App& app);

}  // namespace nivora::connections
