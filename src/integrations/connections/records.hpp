// The records of connected mailboxes: the registry's entries and what a mail operation logs in with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nivora::connections {

// Plain data shared by the registry and credentials code: a Registry lists ConnectionRecords,
// while tokens travel apart from them in OauthSecret, and MailCredentials joins the two for one
// operation.
struct CustomServer {
  std::string imap_host;
  std::uint16_t imap_port = 993;
  std::string smtp_host;
  std::uint16_t smtp_port = 465;
  bool operator==(const CustomServer&) const = default;
};

struct ConnectionRecord {
  std::string id;
  std::string provider;
  std::string kind;
  std::string account;
  std::string display_name;
  std::string auth;
  std::vector<std::string> scopes;
  std::uint64_t created_at = 0;
  std::uint64_t last_ok_at = 0;
  // Set by a failed mail operation and cleared by the next success.
  std::optional<std::string> last_error;
  bool is_default = false;  // "default" in the file
  std::optional<CustomServer> server;
  // The stamp writer compares whole lists with this to skip writes that change nothing.
  bool operator==(const ConnectionRecord&) const = default;
};

struct Registry {
  std::uint32_t version = 1;
  std::vector<ConnectionRecord> connections;
};

struct OauthSecret {
  std::string access_token;
  std::string refresh_token;
  // Milliseconds since the epoch; 0 means unknown.
  std::uint64_t expires_at = 0;
};

struct MailCredentials {
  std::string id;
  std::string provider;
  std::string account;
  std::string secret;
  std::optional<CustomServer> server;
  bool uses_password = true;
};

}  // namespace nivora::connections
