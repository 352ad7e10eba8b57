// Connecting mailboxes: saving a connection after a login test, the OAuth flow with PKCE through the
// backend and the app's deep link, and the page's seven connection commands.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/integrations/connections/credentials.hpp"

namespace nivora {
class App;
}

namespace nivora::connections {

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
[[nodiscard]] std::expected<ConnectionRecord, std::string> save_mail_connection(const ConnectionServices& services,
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
[[nodiscard]] std::expected<ConnectionRecord, std::string> imap_connect_body(const ConnectionServices& services,
                                                                             const ImapConnectArgs& args);
[[nodiscard]] std::expected<Json, std::string> connection_set_default_body(std::string_view id);
[[nodiscard]] std::expected<void, std::string> connection_remove_body(const ConnectionServices& services,
                                                                      std::string_view id);

// ---- OAuth ----
struct Pkce {
  std::string verifier;
  std::string challenge;
};
[[nodiscard]] Pkce make_pkce();
[[nodiscard]] std::string base64url(std::string_view bytes);
[[nodiscard]] std::expected<void, std::string> require_https_consent_url(std::string_view url);

struct OauthBegun {
  std::string state;
  std::string authorize_url;
};
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;
[[nodiscard]] std::expected<OauthBegun, std::string> oauth_begin(const ConnectionServices& services,
                                                                 const std::string& provider, const UrlOpener& open);
[[nodiscard]] std::expected<ConnectionRecord, std::string> oauth_complete_body(const ConnectionServices& services,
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
