// The process-wide IMAP session map, opening a session, and the one-reconnect operation wrapper.
#include "src/integrations/mail/engine/session.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include "src/integrations/mail/engine/errors.hpp"
#include "tools/test_seams.hpp"
#include "tools/trace.hpp"

namespace nivora::mail {

namespace {

// Keeps at most one logged-in IMAP session per connection id and runs mail steps on it. An
// operation takes the one lock, drops a session idle too long, opens one if needed and runs the
// step; on a lost connection it opens a fresh session and runs the step once more. The lock stays
// held through the network work, so operations on different mailboxes wait for each other, and a
// step must not call back into a function that takes it. An exception marks the map inconsistent,
// and the next operation through take_lock_checked empties it.
struct Sessions {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<MailSession>> map;
  bool inconsistent = false;
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // Read when a session is opened, so a change leaves sessions already open as they were.
  ConnectOptions limits;
  ResponseLimits response_limits;
};

Sessions& sessions() {
  static Sessions* instance = new Sessions();  // lives for the whole process
  return *instance;
}

// A session idle for longer than this is logged out and replaced: at exactly 300 s it is still
// reused, at 301 s it is not.
constexpr std::chrono::seconds kIdleLimit{300};

struct ProviderHosts {
  std::string_view key, imap, smtp;
};
constexpr ProviderHosts kProviders[] = {
    {"yandex", "imap.yandex.ru", "smtp.yandex.ru"},
    {"mailru", "imap.mail.ru", "smtp.mail.ru"},
};

// End-to-end runs of a test build may point both providers' built-in hosts at a loopback server:
// NIVORA_MAIL_PROVIDER_SERVER=host:imap_port:smtp_port, a test switch, and only a loopback host.
std::optional<Endpoint> e2e_provider_server(bool imap) {
  const auto value = tools::test_switch("NIVORA_MAIL_PROVIDER_SERVER");
  if (!value) return std::nullopt;
  const std::string& text = *value;
  const auto first = text.find(':');
  const auto second = text.find(':', first == std::string::npos ? 0 : first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  const std::string host = text.substr(0, first);
  if (host != "localhost" && host != "127.0.0.1" && host != "::1") return std::nullopt;
  try {
    // For "localhost:1993:1465" the colons are at 9 and 14, so IMAP reads 1993 and SMTP 1465. A
    // port that is not a number or overflows int makes stoi throw, which ends as nullopt and
    // leaves the built-in host in use.
    const int port = std::stoi(imap ? text.substr(first + 1, second - first - 1) : text.substr(second + 1));
    if (port <= 0 || port > 65535) return std::nullopt;
    return Endpoint{host, static_cast<std::uint16_t>(port), true};
  } catch (...) {
    return std::nullopt;
  }
}

// A custom server wins over the provider key. Its provider_host is false, which is what makes
// finish_after_send append a copy to Sent; the loopback test server keeps true and so is treated
// like a built-in host.
std::expected<Endpoint, base::Failure> endpoint(const MailCredentials& credentials, bool imap) {
  if (credentials.server) {
    return imap ? Endpoint{credentials.server->imap_host, credentials.server->imap_port, false}
                : Endpoint{credentials.server->smtp_host, credentials.server->smtp_port, false};
  }
  for (const auto& provider : kProviders) {
    if (credentials.provider != provider.key) continue;
    if (auto e2e = e2e_provider_server(imap)) return *e2e;
    return Endpoint{std::string(imap ? provider.imap : provider.smtp), static_cast<std::uint16_t>(imap ? 993 : 465),
                    true};
  }
  return std::unexpected("provider_error: провайдер «" + credentials.provider + "» не поддерживается");
}

// The logout result is ignored because the session is being discarded either way; a broken
// connection is not asked to log out.
void logout_quietly(MailSession& session) {
  if (session.connection && !session.connection->broken()) (void)session.connection->logout();
}

// Takes the lock; when the map was marked inconsistent, empties it and reports so.
bool take_lock_checked(std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock(sessions().mutex);
  if (!sessions().inconsistent) return true;
  // The lock is held on this path too, so the reset happens once: one caller gets the failure and
  // the next starts with an empty map.
  sessions().inconsistent = false;
  sessions().map.clear();
  return false;
}

}  // namespace

std::expected<Endpoint, base::Failure> imap_endpoint(const MailCredentials& credentials) {
  return endpoint(credentials, true);
}
std::expected<Endpoint, base::Failure> smtp_endpoint(const MailCredentials& credentials) {
  return endpoint(credentials, false);
}

// Reads the shared limits and clock without locking; run_with_mail_session and
// mail_test_connection call it with the lock held. A session is returned only when connecting,
// greeting, login and folder listing all succeed.
std::expected<MailSession, base::Failure> open_imap_session(const MailCredentials& credentials) {
  auto trace = tools::trace_call_begin("mail connect " + credentials.provider);
  auto where = imap_endpoint(credentials);
  if (!where) return std::unexpected(where.error());
  const std::string& host = where->host;
  auto stream = TlsStream::open(host, where->port, sessions().limits);
  if (!stream) {
    const auto& failure = stream.error();
    switch (failure.stage) {
      case OpenFailure::Stage::resolve:
        return std::unexpected("provider_error: адрес " + host + " не разрешается (" + failure.detail + ")");
      case OpenFailure::Stage::resolve_empty:
        return std::unexpected("provider_error: адрес " + host + " не разрешается");
      case OpenFailure::Stage::connect:
        return std::unexpected(base::timed_out("provider_error: не удалось соединиться с " + host + ":" +
                                               std::to_string(where->port) + " (" + failure.detail + ")"));
      case OpenFailure::Stage::timeouts:
        return std::unexpected("provider_error: таймауты соединения не заданы (" + failure.detail + ")");
      case OpenFailure::Stage::roots:
        return std::unexpected("provider_error: корневые сертификаты системы не читаются (" + failure.detail + ")");
      case OpenFailure::Stage::tls:
        return std::unexpected("provider_error: TLS с " + host + " не установился (" + failure.detail + ")");
    }
  }
  MailSession session;
  session.connection = std::make_unique<ImapClient>(std::move(*stream), sessions().response_limits);
  if (auto greeting = session.connection->read_greeting(); !greeting) {
    return std::unexpected("provider_error: " + host + " не поздоровался (" + greeting.error().text + ")");
  }
  std::expected<void, ImapError> login;
  if (credentials.uses_password) {
    login = session.connection->login(credentials.account, credentials.secret);
  } else {
    bool used = false;
    login = session.connection->authenticate("XOAUTH2", [&](std::string_view) -> std::string {
      // The token goes out on the first call only. In XOAUTH2 a server answers a refused token
      // with a challenge, and an empty reply lets it finish with the final error.
      if (used) return {};
      used = true;
      // The literal is split after \x01 because a hex escape takes every hex digit that follows,
      // and the first letter of "auth" is one.
      return "user=" + credentials.account + "\x01" + "auth=Bearer " + credentials.secret + "\x01\x01";
    });
  }
  if (!login) return std::unexpected(classify_imap_error(login.error().text));
  session.last_used = sessions().clock();
  auto folders = list_imap_folders(*session.connection);
  if (!folders) return std::unexpected(folders.error());
  session.folders = std::move(*folders);
  return session;
}

std::expected<void, base::Failure> run_with_mail_session(const MailCredentials& credentials, const SessionStep& step) {
  Sessions& all = sessions();
  std::unique_lock<std::mutex> lock;
  if (!take_lock_checked(lock)) return std::unexpected(std::string(kInconsistentSessions));
  try {
    if (auto it = all.map.find(credentials.id); it != all.map.end()) {
      if (all.clock() - it->second->last_used > kIdleLimit) {
        auto stale = std::move(it->second);
        all.map.erase(it);
        logout_quietly(*stale);
      }
    }
    if (all.map.find(credentials.id) == all.map.end()) {
      auto opened = open_imap_session(credentials);
      if (!opened) return std::unexpected(opened.error());
      all.map[credentials.id] = std::make_unique<MailSession>(std::move(*opened));
    }
    MailSession& session = *all.map[credentials.id];
    auto first = step(session);
    if (first) {
      session.last_used = all.clock();
      return {};
    }
    // Only a lost connection earns a second try. Other errors go back at once without renewing
    // last_used, so a failed step does not extend the idle time.
    if (!is_connection_lost(first.error())) {
      // A session whose stream fell out of step is never used again.
      if (session.connection->broken()) all.map.erase(credentials.id);
      return first;
    }
    tools::trace_note_line("mail", "перезапуск сессии после сбоя: " + first.error());
    // No logout here, as the connection is already lost. Erasing first also means a failed reopen
    // leaves no dead session behind.
    all.map.erase(credentials.id);
    auto reopened = open_imap_session(credentials);
    if (!reopened) return std::unexpected(reopened.error());
    auto fresh = std::make_unique<MailSession>(std::move(*reopened));
    // The step starts again from its beginning on a session with no folder recorded as selected,
    // so it must select what it needs.
    auto second = step(*fresh);
    fresh->last_used = all.clock();
    const bool broken = fresh->connection->broken();
    // Kept even when the second try failed, provided the connection is not broken; the caller gets
    // that second result either way.
    if (!broken) all.map[credentials.id] = std::move(fresh);
    return second;
  } catch (const std::exception& fault) {
    // The lock is declared outside the try and is still held here, so no other operation can take
    // the map before it is marked.
    all.inconsistent = true;
    return std::unexpected("Внутренний сбой почтовой операции: " + std::string(fault.what()));
  }
}

std::expected<std::vector<std::string>, base::Failure> mail_test_connection(const MailCredentials& credentials) {
  Sessions& all = sessions();
  std::unique_lock<std::mutex> lock;
  if (!take_lock_checked(lock)) return std::unexpected(std::string(kInconsistentSessions));
  try {
    // The old session goes before the new login, so a failed test leaves the id with no session.
    if (auto it = all.map.find(credentials.id); it != all.map.end()) {
      auto old = std::move(it->second);
      all.map.erase(it);
      logout_quietly(*old);
    }
    auto opened = open_imap_session(credentials);
    if (!opened) return std::unexpected(opened.error());
    std::vector<std::string> names;
    for (const auto& folder : opened->folders) {
      if (folder.selectable) names.push_back(folder.name);
    }
    all.map[credentials.id] = std::make_unique<MailSession>(std::move(*opened));
    return names;
  } catch (const std::exception& fault) {
    all.inconsistent = true;
    return std::unexpected("Внутренний сбой почтовой операции: " + std::string(fault.what()));
  }
}

void mail_logout_account(const std::string& id) {
  std::unique_lock<std::mutex> lock;
  if (!take_lock_checked(lock)) return;
  auto it = sessions().map.find(id);
  if (it == sessions().map.end()) return;
  auto session = std::move(it->second);
  sessions().map.erase(it);
  logout_quietly(*session);
}

void mail_logout_all() {
  std::unique_lock<std::mutex> lock;
  if (!take_lock_checked(lock)) return;
  auto taken = std::move(sessions().map);
  // A moved-from map has no guaranteed content; clearing makes it empty for certain.
  sessions().map.clear();
  for (auto& [id, session] : taken) logout_quietly(*session);
}

// Takes no lock, because steps call it while their own thread holds the mutex, and locking a
// std::mutex twice from one thread is not allowed.
std::chrono::steady_clock::time_point mail_session_now() {
  return sessions().clock();
}

void set_mail_session_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(sessions().mutex);
  // An empty function restores the real steady clock.
  sessions().clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
}

void set_mail_connect_limits(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds io_timeout) {
  std::lock_guard lock(sessions().mutex);
  sessions().limits = ConnectOptions{connect_timeout, io_timeout};
}

void set_mail_response_limits(const ResponseLimits& limits) {
  std::lock_guard lock(sessions().mutex);
  sessions().response_limits = limits;
}

std::size_t mail_session_count() {
  std::lock_guard lock(sessions().mutex);
  return sessions().map.size();
}

}  // namespace nivora::mail
