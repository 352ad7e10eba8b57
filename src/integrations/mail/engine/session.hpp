// The IMAP sessions kept open per connected mailbox, the one lock over them, and the operation
// wrapper that reuses a session, reopens it once after a lost connection and runs the step again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "src/integrations/connections/records.hpp"
#include "src/integrations/mail/engine/imap_commands.hpp"
#include "src/integrations/mail/net/imap_client.hpp"

namespace nivora::mail {

using connections::CustomServer;
using connections::MailCredentials;

struct MailSession {
  std::unique_ptr<ImapClient> connection;
  std::vector<MailFolder> folders;
  std::optional<std::string> selected_folder;
  std::chrono::steady_clock::time_point last_used;
};

inline constexpr std::string_view kInconsistentSessions =
    "Почтовая сессия в несогласованном состоянии; повторите вызов";

// Host and port of a connection's IMAP or SMTP server; `provider_host` tells a built-in provider host.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool provider_host = false;
};
[[nodiscard]] std::expected<Endpoint, base::Failure> imap_endpoint(const MailCredentials& credentials);
[[nodiscard]] std::expected<Endpoint, base::Failure> smtp_endpoint(const MailCredentials& credentials);

[[nodiscard]] std::expected<MailSession, base::Failure> open_imap_session(const MailCredentials& credentials);

using SessionStep = std::function<std::expected<void, base::Failure>(MailSession&)>;
// Runs the step under the session lock; see the header comment. The step may run twice.
[[nodiscard]] std::expected<void, base::Failure> run_with_mail_session(const MailCredentials& credentials,
                                                                       const SessionStep& step);

template <class T, class F>
[[nodiscard]] std::expected<T, base::Failure> with_mail_session(const MailCredentials& credentials, F step) {
  std::optional<T> value;
  auto done = run_with_mail_session(credentials, [&](MailSession& session) -> std::expected<void, base::Failure> {
    auto result = step(session);
    if (!result) return std::unexpected(std::move(result.error()));
    value = std::move(*result);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*value);
}

// Logs in anew with the credentials (replacing a live session of the id) and answers the
// selectable folders' display names; the new session stays for the operations that follow.
[[nodiscard]] std::expected<std::vector<std::string>, base::Failure> mail_test_connection(
    const MailCredentials& credentials);
void mail_logout_account(const std::string& id);
void mail_logout_all();

// The time by the sessions' clock. Read by the steps, which run under the session lock.
[[nodiscard]] std::chrono::steady_clock::time_point mail_session_now();

// Test seams: the clock the idle rule reads, and the network limits of new sessions.
void set_mail_session_clock(std::function<std::chrono::steady_clock::time_point()> clock);
void set_mail_connect_limits(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds io_timeout);
// The size caps of the responses of new sessions (a test lowers the literal cap to meet it with a small message).
void set_mail_response_limits(const ResponseLimits& limits);
[[nodiscard]] std::size_t mail_session_count();

}  // namespace nivora::mail
