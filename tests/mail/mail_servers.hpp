// Mail servers the tests start themselves on loopback: Dovecot with its own configuration (passwd-file
// users, maildir, special-use folders with Cyrillic names, implicit TLS with a test CA), an SMTP sink
// over TLS that records what it received, and the test CA trusted through SSL_CERT_FILE.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/backend/fake_backend.hpp"
#include "tests/mail/tls_server.hpp"
#include "tools/process.hpp"

namespace nivora::test {

struct MailUser {
  std::string name;
  std::string password;
};

class Dovecot {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Dovecot>, std::string> start(
      const std::filesystem::path& folder, const fake::TestCertificates& certificates,
      const std::vector<MailUser>& users);
  ~Dovecot();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Stores a message with APPEND through a session of its own; the UID the server gave it.
  [[nodiscard]] std::expected<std::uint32_t, std::string> append(const MailUser& user, const std::string& folder_wire,
                                                                 const std::string& message,
                                                                 const std::string& flags = "");
  // The raw messages of a folder (UID order) and their flags, through a session of its own.
  struct Stored {
    std::uint32_t uid = 0;
    std::string flags;
    std::string bytes;
  };
  [[nodiscard]] std::expected<std::vector<Stored>, std::string> messages(const MailUser& user,
                                                                         const std::string& folder_wire);

 private:
  std::unique_ptr<tools::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

struct SinkMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_to;
  std::string data;  // dot-unstuffed, CR LF line ends
  std::string auth;  // "PLAIN user", "LOGIN user", "XOAUTH2 user" or empty
};

struct SinkOptions {
  SinkOptions(std::string accepted_user, std::string accepted_password)
      : user(std::move(accepted_user)), password(std::move(accepted_password)) {}
  std::string user;
  std::string password;
  std::vector<std::string> mechanisms{"PLAIN", "LOGIN"};
  std::optional<std::string> auth_reply;  // answers every AUTH with this line when set
};

class SmtpSink {
 public:
  SmtpSink(const fake::TestCertificates& certificates, SinkOptions options);
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  [[nodiscard]] std::vector<SinkMessage> received() const;
  [[nodiscard]] int connections() const { return server_->connections(); }

 private:
  void converse(TlsPeer& peer);
  SinkOptions options_;
  mutable std::mutex mutex_;
  std::vector<SinkMessage> received_;
  std::unique_ptr<TlsServer> server_;
};

// One Dovecot for the whole test program, with the test users below.
inline const MailUser kAnna{"anna@example.test", "p\"a\\ss word"};       // quoted on the wire
inline const MailUser kBoris{"boris@example.test", "пароль-секрет"};     // sent as a literal
inline const MailUser kOlga{"olga@example.test", "oauth-token-olga-1"};  // signs in with XOAUTH2
struct SharedMailServers {
  std::filesystem::path folder;
  fake::TestCertificates certificates;
  std::unique_ptr<Dovecot> dovecot;
  std::string error;
};
[[nodiscard]] SharedMailServers& shared_mail_servers();

// Makes the test CA the only trusted root of this process (OpenSSL reads SSL_CERT_FILE at each open).
void trust_test_ca(const fake::TestCertificates& certificates);

}  // namespace nivora::test
