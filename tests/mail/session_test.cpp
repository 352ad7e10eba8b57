// Sessions against a scripted IMAP server, for what Dovecot cannot be made to do: drops mid-command,
// malformed and slow replies, a server without MOVE or APPENDUID; and the session map's own rules.
#include <atomic>
#include <thread>

#include <algorithm>
#include "src/integrations/mail/engine/mailbox.hpp"
#include "src/integrations/mail/engine/send.hpp"
#include "tests/core_services/trace_log.hpp"
#include "tests/mail/mail_app.hpp"

namespace nivora::test {
namespace {

// A conversation: the greeting, LOGIN and LIST answered alike; every other command goes to `answer`,
// which gets the connection's number (from 1), the tag and the command text.
using Answer = std::function<void(TlsPeer&, int connection, const std::string& tag, const std::string& command)>;

// Scripted IMAP server over TLS. It plays the fixed part of a conversation itself and keeps a log
// of the commands, without their tags, so tests can check what the client sent and in which order.
class FakeImap {
 public:
  FakeImap(const fake::TestCertificates& certificates, Answer answer) : answer_(std::move(answer)) {
    // Started in the constructor body, when the answer, counter, mutex and log that converse()
    // uses are already initialised, since a client may connect at once.
    server_ = std::make_unique<TlsServer>(certificates.server_certificate, certificates.server_key,
                                          [this](TlsPeer& peer) { converse(peer); });
  }
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  [[nodiscard]] int connections() const { return server_->connections(); }
  // Returns a copy taken under the lock, because a conversation may still be appending.
  [[nodiscard]] std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void converse(TlsPeer& peer) {
    const int number = ++counter_;
    peer.write("* OK fake IMAP ready\r\n");
    while (auto line = peer.read_line()) {
      // A line without a space cannot be a tag with a command, so the conversation ends there.
      const auto space = line->find(' ');
      if (space == std::string::npos) return;
      const std::string tag = line->substr(0, space);
      const std::string command = line->substr(space + 1);
      {
        std::lock_guard lock(mutex_);
        // Logged before it is answered, so a command that the script meets with a drop still
        // appears in the log.
        commands_.push_back(command);
      }
      if (command.starts_with("LOGIN ")) {
        peer.write(tag + " OK logged in\r\n");
      } else if (command.starts_with("LIST ")) {
        // The flags and not the names mark the drafts and trash folders. Shared carries \Noselect,
        // so it cannot be opened and the folder list must leave it out.
        peer.write(
            "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Drafts) \"/\" Drafts\r\n"
            "* LIST (\\Trash) \"/\" Trash\r\n* LIST (\\Noselect) \"/\" Shared\r\n" +
            tag + " OK done\r\n");
      } else if (command == "LOGOUT") {
        peer.write("* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      } else {
        // Called without the lock held, so an answer that sleeps does not block commands().
        answer_(peer, number, tag, command);
      }
    }
  }
  Answer answer_;
  std::unique_ptr<TlsServer> server_;
  std::atomic<int> counter_{0};
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

class SessionTest : public MailAppTest {
 protected:
  void SetUp() override {
    MailAppTest::SetUp();
    char pattern[] = "/tmp/nivora-mail-certs-XXXXXX";
    certs_root = ::mkdtemp(pattern);
    auto made = fake::make_test_certificates(certs_root);
    ASSERT_TRUE(made) << made.error();
    certificates = *made;
    // The client has to accept the freshly made certificate, otherwise the conversations would end
    // at the TLS handshake.
    trust_test_ca(certificates);
  }
  void TearDown() override {
    MailAppTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(certs_root, ec);
  }
  // A custom server on localhost with the given IMAP port. The SMTP port 1 is a filler that the
  // sending test overwrites.
  mail::MailCredentials credentials(std::uint16_t port, std::string id = "c_fake") {
    return mail::MailCredentials{std::move(id),
                                 "custom",
                                 "anna@example.test",
                                 "secret",
                                 connections::CustomServer{"localhost", port, "localhost", 1},
                                 true};
  }
  std::filesystem::path certs_root;
  fake::TestCertificates certificates;
};

TEST_F(SessionTest, ServerGoneMidCommandReopensOnceAndReportsTheSecondFailure) {
  // Drops on SELECT whichever connection it comes from, so the retry fails like the first run. The
  // count of 2 shows that there is no third attempt.
  FakeImap server(certificates, [](TlsPeer& peer, int, const std::string&, const std::string& command) {
    if (command.starts_with("SELECT")) peer.drop();
  });
  auto result = mail::mail_search(credentials(server.port()), std::nullopt, mail::SearchCriteria{}, 0, 10);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("provider_error: почтовый сервер ответил отказом (Connection"))
      << result.error();
  EXPECT_EQ(server.connections(), 2);
  const auto lines = trace_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("-- mail: перезапуск сессии после сбоя: provider_error: почтовый сервер ответил отказом") !=
           std::string::npos;
  }));
}

TEST_F(SessionTest, DropOnceThenTheRetryWorks) {
  // The connection number separates the two runs: the first is dropped, the second gets a normal
  // SELECT and an empty search result, hence a total of 0.
  FakeImap server(certificates, [](TlsPeer& peer, int connection, const std::string& tag, const std::string& command) {
    if (command.starts_with("SELECT")) {
      if (connection == 1) return peer.drop();
      return peer.write("* 2 EXISTS\r\n" + tag + " OK selected\r\n");
    }
    if (command.starts_with("UID SEARCH")) return peer.write("* SEARCH\r\n" + tag + " OK done\r\n");
    peer.write(tag + " BAD unexpected\r\n");
  });
  auto result = mail::mail_search(credentials(server.port()), std::nullopt, mail::SearchCriteria{}, 0, 10);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->total, 0u);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(SessionTest, MalformedReplyDropsTheSessionInsteadOfReusingIt) {
  FakeImap server(certificates, [](TlsPeer& peer, int, const std::string& tag, const std::string& command) {
    // The quoted string is never closed, so the reply cannot be parsed. What is left in the stream
    // can no longer be matched to commands, so the session must go.
    if (command.starts_with("SELECT")) return peer.write("* 1 FETCH (UID 1 BODY[] \"unclosed\r\n" + tag + " OK\r\n");
    peer.write(tag + " OK done\r\n");
  });
  auto first = mail::mail_search(credentials(server.port()), std::nullopt, mail::SearchCriteria{}, 0, 10);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("provider_error: почтовый сервер ответил отказом (response error"))
      << first.error();
  EXPECT_EQ(mail::mail_session_count(), 0u);
  // Unlike a lost connection, a malformed reply is not retried.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(SessionTest, SlowLiteralTimesOutAsALostConnection) {
  // The second limit is the read timeout: 300 ms against a stall of 700 ms, after 15 of the 100
  // promised bytes.
  mail::set_mail_connect_limits(std::chrono::seconds(5), std::chrono::milliseconds(300));
  FakeImap server(certificates, [](TlsPeer& peer, int, const std::string& tag, const std::string& command) {
    if (command.starts_with("SELECT")) return peer.write(tag + " OK selected\r\n");
    if (command.starts_with("UID FETCH")) {
      peer.write("* 1 FETCH (UID 7 BODY[] {100}\r\nonly part of it");
      std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the server stalls past the read timeout
      return peer.drop();
    }
    peer.write(tag + " OK done\r\n");
  });
  auto read = mail::mail_fetch_original(credentials(server.port()), std::nullopt, 7, 200'000);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("timed out"), std::string::npos) << read.error();
  EXPECT_EQ(server.connections(), 2);  // reopened once, and the second run timed out too
}

// A large literal sent as many small records, with only the short tagged reply behind it: the whole
// message arrives, and the end of the literal is not waited for past the read timeout.
TEST_F(SessionTest, LargeLiteralInSmallRecordsIsReadWholeWithoutWaitingAtItsEnd) {
  mail::set_mail_connect_limits(std::chrono::seconds(5), std::chrono::seconds(2));
  std::string encoded;
  // Each line of 76 characters decodes to 57 bytes, and 8000 × 57 = 456,000, the attachment size
  // expected below.
  for (int line = 0; line < 8000; ++line) encoded += std::string(76, 'A') + "\r\n";  // 456,000 zero bytes
  const std::string message =
      "Subject: big\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n--zz\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=zero.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      encoded + "--zz--\r\n";
  FakeImap server(certificates, [&](TlsPeer& peer, int, const std::string& tag, const std::string& command) {
    if (command.starts_with("UID FETCH")) {
      // The announced length must match the bytes that follow exactly, as the client relies on it
      // to find the closing parenthesis.
      peer.write("* 1 FETCH (UID 7 BODY[] {" + std::to_string(message.size()) + "}\r\n");
      // substr() shortens the last piece by itself when fewer than 1000 bytes remain.
      for (std::size_t at = 0; at < message.size(); at += 1000) peer.write(std::string_view(message).substr(at, 1000));
      // A reader that insisted on a full buffer here would wait for bytes that never come, until
      // the 2-second timeout; the single connection checked below rules out such a reopening.
      return peer.write(")\r\n" + tag + " OK done\r\n");
    }
    peer.write(tag + " OK done\r\n");
  });
  auto read = mail::mail_fetch_original(credentials(server.port()), std::nullopt, 7, 200'000);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->message.text, "hello");
  ASSERT_EQ(read->message.attachments.size(), 1u);
  EXPECT_EQ(read->message.attachments[0].size, 456'000u);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(SessionTest, MoveWithoutTheMoveExtensionCopiesAndMarksDeleted) {
  FakeImap server(certificates, [](TlsPeer& peer, int, const std::string& tag, const std::string& command) {
    if (command.starts_with("UID MOVE")) return peer.write(tag + " BAD unknown command\r\n");
    peer.write(tag + " OK done\r\n");
  });
  // The Russian role name is resolved to the folder flagged as trash, and the ids are sent in the
  // order given.
  auto moved = mail::mail_move_messages(credentials(server.port()), std::nullopt, {5, 3}, "корзина");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->folder, "Trash");
  const auto commands = server.commands();
  // The order matters: the copy has to succeed before the originals are marked deleted, or a
  // failure in between would lose the messages.
  std::vector<std::string> tail(commands.end() - 3, commands.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"UID MOVE 5,3 \"Trash\"", "UID COPY 5,3 \"Trash\"",
                                            "UID STORE 5,3 +FLAGS (\\Deleted)"}));
  // A plain EXPUNGE removes every message marked deleted in the folder, including ones that this
  // move did not touch.
  for (const auto& command : commands) EXPECT_NE(command, "EXPUNGE");
}

TEST_F(SessionTest, AppendRefusedBeforeTheContinuationSendsNoBytesAndNoUidMeansNoDraftId) {
  // Atomic because the test changes it while the server's conversation reads it.
  std::atomic<bool> refuse{true};
  FakeImap server(certificates, [&](TlsPeer& peer, int, const std::string& tag, const std::string& command) {
    if (command.starts_with("APPEND")) {
      // Refusing before the "+" continuation means the client has no permission to send the
      // message itself.
      if (refuse) return peer.write(tag + " NO [OVERQUOTA] quota exceeded\r\n");
      const auto open = command.rfind('{');
      const auto size = std::stoul(command.substr(open + 1));
      // The size comes from the {N} at the end of the command. Reading two bytes more takes in the
      // CRLF after the literal, so the next read_line() starts at a command.
      peer.write("+ go ahead\r\n");
      (void)peer.read_bytes(size + 2);
      return peer.write(tag + " OK appended\r\n");
    }
    peer.write(tag + " OK done\r\n");
  });
  mail::ComposeArgs compose;
  compose.sender = "anna@example.test";
  compose.recipients = {"dora@example.test"};
  compose.subject = "s";
  compose.body = "b";
  auto refused = mail::mail_save_draft(credentials(server.port()), compose);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "provider_error: почтовый сервер ответил отказом (NO [OVERQUOTA] quota exceeded)");
  for (const auto& command : server.commands()) EXPECT_FALSE(command.starts_with("From:")) << command;
  refuse = false;
  auto saved = mail::mail_save_draft(credentials(server.port()), compose);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->folder, "Drafts");
  // The plain OK carries no APPENDUID, so there is no uid to build a draft id from; the save still
  // counts as a success.
  EXPECT_FALSE(saved->draft_id.has_value());
}

TEST_F(SessionTest, IdleSessionsAreReplacedAfterThreeHundredSeconds) {
  auto now = std::chrono::steady_clock::now();
  // Idle time is measured with this clock, so the test moves minutes without waiting. It refers to
  // a local variable and is therefore reset before the test ends.
  mail::set_mail_session_clock([&] { return now; });
  FakeImap server(certificates, [](TlsPeer& peer, int, const std::string& tag, const std::string&) {
    peer.write(tag + " OK done\r\n");
  });
  auto creds = credentials(server.port());
  ASSERT_TRUE(mail::mail_list_folders(creds));
  now += std::chrono::seconds(299);
  ASSERT_TRUE(mail::mail_list_folders(creds));
  EXPECT_EQ(server.connections(), 1);
  // The idle time runs from the last use: after 299 seconds the session was used again, and now
  // 301 have passed since then.
  now += std::chrono::seconds(301);
  ASSERT_TRUE(mail::mail_list_folders(creds));
  EXPECT_EQ(server.connections(), 2);
  const auto commands = server.commands();
  // The stale session is closed with a proper LOGOUT and not just abandoned.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "LOGOUT"), commands.end());
  mail::set_mail_session_clock({});
}

TEST_F(SessionTest, FolderListSkipsNoselectAndFailedStatusGivesZeros) {
  FakeImap server(certificates, [](TlsPeer& peer, int, const std::string& tag, const std::string& command) {
    // INBOX alone gets counts. The refused STATUS of the other folders must not fail the list:
    // they stay in it with zeros.
    if (command.starts_with("STATUS \"INBOX\""))
      return peer.write("* STATUS \"INBOX\" (MESSAGES 4 UNSEEN 2)\r\n" + tag + " OK\r\n");
    peer.write(tag + " NO refused\r\n");
  });
  auto folders = mail::mail_list_folders(credentials(server.port()));
  ASSERT_TRUE(folders) << folders.error();
  // Four folders are listed by the server; the one marked \Noselect is left out.
  ASSERT_EQ(folders->size(), 3u);
  EXPECT_EQ((*folders)[0].name, "INBOX");
  EXPECT_EQ((*folders)[0].total, 4u);
  EXPECT_EQ((*folders)[0].unseen, 2u);
  EXPECT_EQ((*folders)[1].role, "drafts");
  EXPECT_EQ((*folders)[2].total, 0u);
}

TEST_F(SessionTest, ArgumentChecksComeBeforeTheLock) {
  // No test server is started for these credentials, so an exact argument error shows that the
  // check came before any connection attempt.
  auto creds = credentials(1);
  EXPECT_EQ(mail::mail_set_flags(creds, std::nullopt, {}, std::nullopt, std::nullopt).error(),
            "Нужен непустой список ids");
  EXPECT_EQ(mail::mail_set_flags(creds, std::nullopt, {1}, std::nullopt, std::nullopt).error(),
            "Нужен хотя бы один признак: seen или flagged");
  EXPECT_EQ(mail::mail_move_messages(creds, std::nullopt, {}, "x").error(), "Нужен непустой список ids");
  mail::SearchCriteria bad;
  // The leading space is there to show that the error quotes the date as typed, without trimming.
  bad.since = " 2026/09/01";
  EXPECT_EQ(mail::mail_search(creds, std::nullopt, bad, 0, 1).error(),
            "Дату « 2026/09/01» не разобрать: пишите 2026-09-01 или 01.09.2026");
}

TEST_F(SessionTest, AStoppedSendIsRefusedBeforeTheSmtpTransaction) {
  SmtpSink sink(certificates, SinkOptions{"anna@example.test", "secret"});
  auto creds = credentials(1);
  creds.server->smtp_port = sink.port();
  mail::ComposeArgs compose;
  compose.sender = "anna@example.test";
  compose.recipients = {"dora@example.test"};
  compose.subject = "s";
  compose.body = "b";
  // The callback reports a stop from the start. The sink would accept these credentials, so its
  // count of 0 shows that the send ended before connecting.
  auto sent = mail::mail_send(creds, std::nullopt, compose, [] { return true; });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), mail::kSendStopped);
  EXPECT_EQ(sink.connections(), 0);
}

}  // namespace
}  // namespace nivora::test
