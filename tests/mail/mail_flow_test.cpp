// The whole mail road through execute_tool against a loopback Dovecot and an SMTP sink: connect with a
// password, folders with Cyrillic names, search, read, save an attachment, move, flag, draft a reply
// and send it by draft id; and the error texts of the failure paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/base64.hpp"
#include "src/integrations/mail/engine/errors.hpp"
#include "src/integrations/mail/engine/mailbox.hpp"
#include "src/integrations/mail/engine/send.hpp"
#include "tests/mail/mail_app.hpp"
#include "tools/tool_reply.hpp"

namespace nivora::test {
namespace {

// Runs mail commands and tools against a real IMAP server and an SMTP sink, and checks three
// sides: the reply, the mailbox as the server holds it, and the letter as the sink received it. A
// typical test puts raw messages into Dovecot, starts a sink, connects the account with the sink's
// port and then calls tools by name. Tests of exact error texts skip the app and pass hand-built
// credentials to the mail functions, because the app shortens those texts. Session clock and
// response limits are global to the process, so a test that changes them has to put them back.
const MailUser& kUser = kAnna;

// A one-line letter from the test user to an outside address, for the sending paths' failures.
mail::ComposeArgs short_letter() {
  mail::ComposeArgs compose;
  compose.sender = kUser.name;
  compose.recipients = {"dora@example.test"};
  compose.subject = "s";
  compose.body = "b";
  return compose;
}
// The second account. The tests that store drafts or complete a send, apart from the first one,
// use it, which keeps them out of the folders of kUser, where the first test asserts exact message
// counts.
const MailUser& kCyrillic = kBoris;

// Builds a single-part letter with its subject as raw UTF-8. The Message-ID comes from the byte
// length of the body, so bodies of equal length share an ID: "Новое" is 10 bytes and gives
// plain-10. Tests therefore have to tell letters apart by UID.
std::string plain_message(const std::string& from, const std::string& subject, const std::string& body) {
  return "From: " + from + "\r\nTo: anna@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 1 Oct 2024 09:05:07 +0300\r\nMessage-ID: <plain-" + std::to_string(body.size()) +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         body + "\r\n";
}

// Builds the letter that most checks of the first test rest on. It is dated a day after
// plain_message, so it sorts first; it has a second To address and a Cc for the reply-all, and a
// References header for the thread chain. Its text part is windows-1251 in quoted-printable and
// its attachment is base64, so both decoders are needed to read it.
std::string report_message() {
  return "From: =?utf-8?B?0JjQstCw0L0g0J/QtdGC0YDQvtCy?= <ivan@example.test>\r\n"
         "To: anna@example.test, Carl <carl@example.test>\r\nCc: dora@example.test\r\n"
         "Subject: =?utf-8?B?0J7RgtGH0ZHRgg==?=\r\nDate: Wed, 2 Oct 2024 10:00:00 +0000\r\n"
         "Message-ID: <report-1@example.test>\r\nReferences: <older@example.test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=windows-1251\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "=CE=F2=F7=B8=F2 =E2=EE =E2=EB=EE=E6=E5=ED=E8=E8.\r\n"
         "--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Disposition: attachment; "
         "filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcOkw7w=\r\n--b1--\r\n";
}

// Adds the shared mail servers and a connect helper to the app fixture. The app, its home folder
// and its secret store are new for each test, so a test starts with no account connected.
class MailFlowTest : public MailAppTest {
 protected:
  // The base has to run first, as it creates the app and the temporary home. A server that failed
  // to start is a fatal failure here, and GoogleTest then skips the test body. Without the trusted
  // test CA the TLS handshakes would fail on the certificate.
  void SetUp() override {
    MailAppTest::SetUp();
    auto& servers = shared_mail_servers();
    ASSERT_TRUE(servers.error.empty()) << servers.error;
    trust_test_ca(servers.certificates);
  }

  // Connects an account through the same command as the page. The address is padded with blanks,
  // while callers expect the bare name back, so each use also covers the trimming. A refusal is a
  // non-fatal failure and gives a null Json, so the caller runs on. The SMTP port comes from the
  // caller, which means its sink must exist before this call.
  Json connect(const MailUser& user, std::uint16_t smtp_port, std::string host = "localhost") {
    auto reply = call("imap_connect", Json{{"provider", "custom"},
                                           {"address", "  " + user.name + " "},
                                           {"password", user.password},
                                           {"imapHost", host},
                                           {"imapPort", shared_mail_servers().dovecot->port()},
                                           {"smtpHost", host},
                                           {"smtpPort", smtp_port}});
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().dump());
    return reply ? *reply : Json();
  }
};

TEST_F(MailFlowTest, ConnectSearchReadSaveMoveFlagDraftAndSendByDraftId) {
  auto& servers = shared_mail_servers();
  // The sink must outlive the send at the end, since the connection record stores its port.
  SmtpSink sink(servers.certificates, SinkOptions{kUser.name, kUser.password});
  // The short letter goes in first and carries the older date, so the report is expected on top in
  // the search below.
  auto plain_uid =
      servers.dovecot->append(kUser, "INBOX", plain_message("Ivan <ivan@example.test>", "Привет", "Короткое письмо"));
  ASSERT_TRUE(plain_uid) << plain_uid.error();
  auto report_uid = servers.dovecot->append(kUser, "INBOX", report_message());
  ASSERT_TRUE(report_uid) << report_uid.error();

  const Json record = connect(kUser, sink.port());
  EXPECT_EQ(record["account"], kUser.name);
  EXPECT_EQ(record["default"], true);
  EXPECT_EQ(record["server"]["imap_port"], servers.dovecot->port());
  // Connecting has to leave the password in the secret store, where later sessions find it.
  EXPECT_FALSE(secrets->contents().empty());

  // Folders: the Cyrillic special-use folders by their display names, with roles.
  const Json folders = tool("email_folders");
  ASSERT_EQ(folders["ok"], true) << folders.dump();
  std::map<std::string, std::string> roles;
  // A folder without a role gets an empty string, so a missing role shows as a failed comparison
  // and not as an exception.
  for (const auto& folder : folders["data"]["folders"]) roles[folder["name"]] = folder.value("role", "");
  EXPECT_EQ(roles["Черновики"], "drafts");
  EXPECT_EQ(roles["Отправленные"], "sent");
  EXPECT_EQ(roles["Корзина"], "trash");
  EXPECT_EQ(roles["Архив"], "archive");
  EXPECT_EQ(roles["INBOX"], "inbox");

  // Search: newest first, with snippets decoded from windows-1251 quoted-printable.
  const Json found = tool("email_search", Json{{"sender", "ivan"}});
  ASSERT_EQ(found["ok"], true) << found.dump();
  const Json& messages = found["data"]["messages"];
  // A lower bound is enough here: the checks that follow look at the newest entry.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0]["id"], std::to_string(*report_uid));
  EXPECT_EQ(messages[0]["subject"], "Отчёт");
  EXPECT_EQ(messages[0]["from"], "Иван Петров <ivan@example.test>");
  EXPECT_EQ(messages[0]["has_attachments"], true);
  EXPECT_EQ(messages[0]["snippet"], "Отчёт во вложении.");
  EXPECT_EQ(messages[0]["unread"], true);
  const Json only_attachments = tool("email_search", Json{{"sender", "ivan"}, {"has_attachments", true}, {"limit", 1}});
  ASSERT_EQ(only_attachments["data"]["messages"].size(), 1u);
  EXPECT_EQ(only_attachments["data"]["messages"][0]["id"], std::to_string(*report_uid));

  // Read the multipart message: reading never marks it seen.
  const Json read = tool("email_read", Json{{"id", " " + std::to_string(*report_uid) + " "}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["data"]["text"], "Отчёт во вложении.");
  EXPECT_EQ(read["data"]["headers"]["cc"], Json::array({"dora@example.test"}));
  // Thread ids come back without their angle brackets.
  EXPECT_EQ(read["data"]["thread"]["references"], Json::array({"older@example.test"}));
  ASSERT_EQ(read["data"]["attachments"].size(), 1u);
  EXPECT_EQ(read["data"]["attachments"][0]["name"], "report.pdf");
  EXPECT_EQ(read["data"]["attachments"][0]["mime"], "application/pdf");
  EXPECT_EQ(tool("email_search", Json{{"sender", "ivan"}})["data"]["messages"][0]["unread"], true);

  // Save the attachment into the work folder (a folder destination gets the dated name).
  const Json saved =
      tool("email_get_attachment",
           Json{{"id", std::to_string(*report_uid)}, {"index", 1}, {"destination", (root / "work").string()}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const std::string path = saved["data"]["path"];
  // Only the end of the name is compared, because what stands before it depends on the date.
  EXPECT_TRUE(path.ends_with("_" + std::to_string(*report_uid) + "_report.pdf")) << path;
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Compares the decoded bytes, two of them pairs above 127, so leftover base64 or a text
  // conversion on the way would show.
  EXPECT_EQ(bytes, std::string("%PDF-1.4\n%\xC3\xA4\xC3\xBC"));
  ASSERT_EQ(saved["artifacts"].size(), 1u);
  EXPECT_EQ(saved["artifacts"][0]["kind"], "pdf");

  // Move the short letter to the archive by role word, flag the report.
  const Json moved = tool("email_move", Json{{"ids", Json::array({*plain_uid})}, {"folder", "архив"}});
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  EXPECT_EQ(moved["data"]["folder"], "Архив");
  const Json flagged =
      tool("email_flag", Json{{"ids", std::to_string(*report_uid)}, {"flagged", true}, {"seen", true}});
  ASSERT_EQ(flagged["ok"], true) << flagged.dump();
  // Asks Dovecot itself and not the tool, so a reply that claims a move without making it would be
  // caught. One letter in each folder means that the move left no copy behind.
  auto archive = servers.dovecot->messages(kUser, "Архив");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->size(), 1u);
  auto inbox = servers.dovecot->messages(kUser, "INBOX");
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_NE(inbox->front().flags.find("\\Flagged"), std::string::npos);
  EXPECT_NE(inbox->front().flags.find("\\Seen"), std::string::npos);

  // Draft a reply-all with a Bcc recipient; the stored draft keeps its Bcc line.
  const Json draft = tool("email_draft", Json{{"reply_to", std::to_string(*report_uid)},
                                              {"reply_all", true},
                                              {"body", "Спасибо, получила."},
                                              {"bcc", "boss@example.test"}});
  ASSERT_EQ(draft["ok"], true) << draft.dump();
  EXPECT_EQ(draft["data"]["folder"], "Черновики");
  ASSERT_TRUE(draft["data"]["draft_id"].is_number());
  // The preview must not show the hidden recipient, although the stored draft keeps it.
  EXPECT_EQ(draft["data"]["preview"].get<std::string>().find("boss@"), std::string::npos);
  auto drafts = servers.dovecot->messages(kUser, "Черновики");
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  // The Bcc line has to be in the stored draft, because the send by draft id below receives
  // nothing but the id and must still reach this recipient.
  EXPECT_TRUE(drafts->front().bytes.starts_with("Bcc: boss@example.test\r\n"));
  EXPECT_NE(drafts->front().flags.find("\\Draft"), std::string::npos);

  // Send it by draft id.
  const Json sent = tool("email_send", Json{{"draft_id", draft["data"]["draft_id"]}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(sent["data"]["sent"], true);
  EXPECT_EQ(sent["data"]["draft_removed"], true);
  EXPECT_EQ(sent["data"]["saved_to_sent"], true);
  // The order is the sender of the original, its other To address, its Cc and then the new Bcc.
  // The user's own address, which was in the To line, is left out.
  EXPECT_EQ(sent["data"]["recipients"],
            Json::array({"ivan@example.test", "carl@example.test", "dora@example.test", "boss@example.test"}));
  const auto received = sink.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].auth, "PLAIN " + kUser.name);
  EXPECT_EQ(received[0].mail_from, "<anna@example.test>");
  // The hidden recipient is part of the SMTP envelope, which is what delivers the letter, while
  // the checks below make sure that the text the others receive does not mention it.
  EXPECT_EQ(received[0].rcpt_to.back(), "<boss@example.test>");
  const std::string& data = received[0].data;
  EXPECT_EQ(data.find("Bcc:"), std::string::npos);
  EXPECT_EQ(data.find("boss@example.test"), std::string::npos);
  EXPECT_NE(data.find("In-Reply-To: <report-1@example.test>"), std::string::npos);
  // The chain is the original's References followed by its own Message-ID, which is how mail
  // programs keep a reply in its thread.
  EXPECT_NE(data.find("References: <older@example.test> <report-1@example.test>"), std::string::npos);
  EXPECT_NE(data.find("Subject: Re: "), std::string::npos);
  // Asks again after the send: the draft has to be gone, or the user could send it twice.
  drafts = servers.dovecot->messages(kUser, "Черновики");
  ASSERT_TRUE(drafts);
  EXPECT_TRUE(drafts->empty());
  auto sent_folder = servers.dovecot->messages(kUser, "Отправленные");
  ASSERT_TRUE(sent_folder) << sent_folder.error();
  ASSERT_EQ(sent_folder->size(), 1u);
  // The copy in the sent folder is the version without Bcc, unlike the draft it came from.
  EXPECT_EQ(sent_folder->front().bytes.find("Bcc:"), std::string::npos);

  // The account list shows the connection as working.
  const Json accounts = tool("email_accounts");
  EXPECT_EQ(accounts["data"]["accounts"][0]["status"], "ready");
}

// An IMAP quoted string cannot carry bytes above 127, so such a password has to travel as a
// literal; a connection that succeeds is the proof. The letter then covers lines that begin with a
// dot, which SMTP doubles on the wire.
TEST_F(MailFlowTest, NonAsciiPasswordIsSentAsALiteral) {
  SmtpSink sink(shared_mail_servers().certificates, SinkOptions{kCyrillic.name, kCyrillic.password});
  const Json record = connect(kCyrillic, sink.port());
  EXPECT_EQ(record["account"], kCyrillic.name);
  const Json sent = tool("email_send", Json{{"recipients", "Dora <dora@example.test>"},
                                            {"subject", "Проверка"},
                                            {"body", ".line starting with a dot\r\n..two dots\r\nend"}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  const auto received = sink.received();
  ASSERT_EQ(received.size(), 1u);
  // "..two dots" travels as "...two dots" and must arrive with two again. A missing doubling would
  // lose a dot, and a doubling that is never undone would add one.
  EXPECT_NE(received[0].data.find("\r\n.line starting with a dot\r\n..two dots\r\nend"), std::string::npos);
}

// A letter to Bcc recipients alone, its To an empty group, is sent to them and shows the group.
TEST_F(MailFlowTest, AnEmptyGroupStandsBesideBccRecipients) {
  SmtpSink sink(shared_mail_servers().certificates, SinkOptions{kCyrillic.name, kCyrillic.password});
  connect(kCyrillic, sink.port());
  // An address group with no members adds nothing to the envelope, so the Bcc list alone decides
  // who receives the letter. The list is one string and has to be split at its comma.
  const Json sent = tool("email_send", Json{{"recipients", "undisclosed-recipients:;"},
                                            {"bcc", "dora@example.test, carl@example.test"},
                                            {"subject", "Всем"},
                                            {"body", "Текст"}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  const auto received = sink.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].rcpt_to, (std::vector<std::string>{"<dora@example.test>", "<carl@example.test>"}));
  // The To line, its blanks aside (the writer may put one before the ";").
  const auto to_at = received[0].data.find("\r\nTo:");
  ASSERT_NE(to_at, std::string::npos) << received[0].data;
  // to_at is the line break before the header, so 2 is added to skip it and taken off the length
  // again. Searching with that break in front keeps a header that merely ends in "To:" from
  // matching.
  std::string to_line = received[0].data.substr(to_at + 2, received[0].data.find("\r\n", to_at + 2) - to_at - 2);
  std::erase(to_line, ' ');
  EXPECT_EQ(to_line, "To:undisclosed-recipients:;");
  EXPECT_EQ(received[0].data.find("dora@"), std::string::npos);
}

// A message of megabytes is parsed while it arrives over TLS: the reply is the one the whole bytes give.
TEST_F(MailFlowTest, LargeMessageReadsLikeItsWholeBytes) {
  auto& servers = shared_mail_servers();
  std::string text;
  // About 720,000 bytes, or 420,000 characters, so the text exceeds the limit of 200,000 however
  // it is counted.
  for (int i = 0; i < 12'000; ++i) text += "Строка длинного письма номер " + std::to_string(i) + "\r\n";
  std::string encoded;
  // 600,000 bytes become 800,000 base64 characters, which the loop cuts into lines of 76, the
  // longest that MIME allows.
  const std::string binary = base::base64_encode(std::string(600'000, '\x5a'));
  for (std::size_t at = 0; at < binary.size(); at += 76) encoded += binary.substr(at, 76) + "\r\n";
  const std::string message =
      "From: Big <big@example.test>\r\nTo: boris@example.test\r\nSubject: Большое\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      text +
      "--zz\r\nContent-Type: application/octet-stream; name=data.bin\r\nContent-Disposition: attachment; "
      "filename=data.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      encoded + "--zz--\r\n";
  auto uid = servers.dovecot->append(kCyrillic, "INBOX", message);
  ASSERT_TRUE(uid) << uid.error();
  SmtpSink sink(servers.certificates, SinkOptions{kCyrillic.name, kCyrillic.password});
  connect(kCyrillic, sink.port());
  // The reference result: the same bytes parsed in one piece. The tool has to cut the text at the
  // same place as this call with 200,000, or the comparison below fails.
  const mail::ParsedMessage expected = mail::parse_full_message(message, 200'000);
  // Makes sure that the sample really reaches the cut; otherwise the test would pass without
  // covering it.
  ASSERT_TRUE(expected.truncated);
  for (int round = 0; round < 2; ++round) {  // a new session, then the kept one
    const Json read = tool("email_read", Json{{"id", std::to_string(*uid)}});
    ASSERT_EQ(read["ok"], true) << read.dump().substr(0, 300);
    EXPECT_EQ(read["data"]["text"], expected.text);
    EXPECT_EQ(read["data"]["truncated"], true);
    EXPECT_EQ(read["data"]["headers"]["subject"], "Большое");
    ASSERT_EQ(read["data"]["attachments"].size(), 1u);
    EXPECT_EQ(read["data"]["attachments"][0]["name"], "data.bin");
    // The size after decoding, not the 800,000 characters of the encoded part.
    EXPECT_EQ(read["data"]["attachments"][0]["size"], 600'000u);
  }
}

// A message too large to fetch whole (here: larger than a lowered literal cap, as one over 96 MiB is
// in use) still reads: its text and its attachments, the one that does not fit listed with its size;
// the small attachment is saved, the large one sends the user to the web mail.
TEST_F(MailFlowTest, AMessageTooLargeToFetchWholeReadsWithoutItsLargePart) {
  auto& servers = shared_mail_servers();
  std::string encoded;
  // 1,500,000 bytes become 2,000,000 base64 characters, and 26,316 line ends bring the part to
  // 2,052,632 bytes, about twice the lowered cap of 1,048,576.
  const std::string binary = base::base64_encode(std::string(1'500'000, '\x5a'));
  for (std::size_t at = 0; at < binary.size(); at += 76) encoded += binary.substr(at, 76) + "\r\n";
  // The text sits one level down, in a multipart/alternative inside the multipart/mixed, so
  // finding it takes a walk through the nested structure. The small attachment comes after the
  // large one, so it must be reached without the bytes in between.
  const std::string message =
      "From: Big <big@example.test>\r\nTo: boris@example.test\r\nSubject: Огромное\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=zz\r\n\r\n"
      "--zz\r\nContent-Type: multipart/alternative; boundary=yy\r\n\r\n"
      "--yy\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nСмета во вложении.\r\n"
      "--yy\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Смета во вложении.</p>\r\n--yy--\r\n"
      "--zz\r\nContent-Type: application/octet-stream; name=video.bin\r\nContent-Disposition: attachment; "
      "filename=video.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      encoded +
      "--zz\r\nContent-Type: text/plain; name=smeta.txt\r\nContent-Disposition: attachment; filename=smeta.txt\r\n\r\n"
      "итого 100\r\n--zz--\r\n";
  auto uid = servers.dovecot->append(kCyrillic, "INBOX", message);
  ASSERT_TRUE(uid) << uid.error();
  // Only the literal cap changes; the other limits keep their defaults.
  mail::ResponseLimits small;
  small.max_literal = 1u << 20;
  mail::set_mail_response_limits(small);
  SmtpSink sink(servers.certificates, SinkOptions{kCyrillic.name, kCyrillic.password});
  connect(kCyrillic, sink.port());
  const Json read = tool("email_read", Json{{"id", std::to_string(*uid)}});
  // The default limits return before the first assertion on the reply. ASSERT leaves the function
  // on failure, and as the fixture does not reset these limits, later tests would run with the low
  // cap.
  mail::set_mail_response_limits(mail::ResponseLimits{});
  ASSERT_EQ(read["ok"], true) << read.dump().substr(0, 400);
  EXPECT_EQ(read["data"]["text"], "Смета во вложении.");
  EXPECT_EQ(read["data"]["headers"]["subject"], "Огромное");
  ASSERT_EQ(read["data"]["attachments"].size(), 2u) << read["data"]["attachments"].dump();
  EXPECT_EQ(read["data"]["attachments"][0]["name"], "video.bin");
  // The size is an estimate made without the content. Three quarters of the 2,052,632 encoded
  // bytes would be about 1,539,000, outside the tolerance, so the line ends have to be discounted
  // as well.
  EXPECT_NEAR(read["data"]["attachments"][0]["size"].get<double>(), 1'500'000.0, 30'000.0);
  EXPECT_EQ(read["data"]["attachments"][1]["name"], "smeta.txt");

  mail::set_mail_response_limits(small);
  // Drops the kept session, so that the two saves run on one opened under the lowered cap.
  mail::mail_logout_all();
  const Json small_part =
      tool("email_get_attachment",
           Json{{"id", std::to_string(*uid)}, {"index", 2}, {"destination", (root / "work").string()}});
  const Json large_part =
      tool("email_get_attachment",
           Json{{"id", std::to_string(*uid)}, {"index", 1}, {"destination", (root / "work").string()}});
  // Again put back before anything is asserted, for the same reason as above.
  mail::set_mail_response_limits(mail::ResponseLimits{});
  ASSERT_EQ(small_part["ok"], true) << small_part.dump().substr(0, 400);
  std::ifstream file(small_part["data"]["path"].get<std::string>(), std::ios::binary);
  // The line break before a boundary belongs to the boundary, so the file ends right after the
  // number.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()), "итого 100");
  EXPECT_EQ(large_part["ok"], false);
  EXPECT_NE(large_part.dump().find("скачайте его в веб-почте"), std::string::npos) << large_part.dump().substr(0, 400);
}

// An address list in one argument is as many recipients, each checked and stored on its own; reading
// the stored draft (as its send card does) shows every recipient the send will reach.
TEST_F(MailFlowTest, AnAddressListIsStoredAsSingleRecipientsAndReadBackWhole) {
  SmtpSink sink(shared_mail_servers().certificates, SinkOptions{kCyrillic.name, kCyrillic.password});
  connect(kCyrillic, sink.port());
  // Two ways to pass several addresses at once: one string with a semicolon, and an array whose
  // single element holds two addresses with a comma.
  const Json draft = tool("email_draft", Json{{"recipients", "dora@example.test; Carl <carl@example.test>"},
                                              {"bcc", Json::array({"hidden@evil.test, Boss <boss@example.test>"})},
                                              {"subject", "Список"},
                                              {"body", "Текст"}});
  ASSERT_EQ(draft["ok"], true) << draft.dump();
  // Compares the first line of the preview alone, where the recipients are listed in one common
  // form, whatever separator was used.
  EXPECT_EQ(
      draft["data"]["preview"].get<std::string>().substr(0, draft["data"]["preview"].get<std::string>().find('\n')),
      "Кому: dora@example.test, Carl <carl@example.test>");
  // The draft id is a number in the reply and is passed here as a string. The role word finds the
  // drafts folder, whose real name differs.
  const Json read = tool(
      "email_read", Json{{"id", std::to_string(draft["data"]["draft_id"].get<std::uint32_t>())}, {"folder", "drafts"}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["data"]["headers"]["to"], Json::array({"dora@example.test", "Carl <carl@example.test>"}));
  // Bcc is shown when the user's own draft is read, so that the hidden recipients can be checked
  // before the send.
  EXPECT_EQ(read["data"]["headers"]["bcc"], Json::array({"hidden@evil.test", "Boss <boss@example.test>"}));

  const Json sent = tool("email_send", Json{{"draft_id", draft["data"]["draft_id"]}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  // Bare addresses, those of To before those of Bcc. A list kept as one recipient would show up
  // here as fewer entries.
  EXPECT_EQ(sent["data"]["recipients"],
            Json::array({"dora@example.test", "carl@example.test", "hidden@evil.test", "boss@example.test"}));
}

// Mail that arrives while the session keeps its folder selected is found by the very next search and
// read, whether the session spoke a moment ago (the clock stands still) or some seconds ago.
TEST_F(MailFlowTest, NewMailIsFoundWhileTheFolderStaysSelected) {
  auto& servers = shared_mail_servers();
  auto now = std::chrono::steady_clock::now();
  // The sessions take their time from this variable, which moves only where a pause is added, so
  // the result does not depend on how fast the test runs.
  mail::set_mail_session_clock([&] { return now; });
  SmtpSink sink(servers.certificates, SinkOptions{kCyrillic.name, kCyrillic.password});
  connect(kCyrillic, sink.port());
  // The process id keeps letters left by another run out of the search, which is needed because
  // the totals are compared exactly.
  const std::string subject = "Свежее " + std::to_string(::getpid());
  const auto found = [&] { return tool("email_search", Json{{"subject", subject}})["data"]["total"]; };
  // This search comes before any delivery: it leaves the session with the folder selected in a
  // state that knows nothing of the new letters.
  EXPECT_EQ(found(), 0);
  // The first two rounds leave the clock where it was, and the third puts six seconds between two
  // commands.
  const std::chrono::seconds pauses[] = {std::chrono::seconds(0), std::chrono::seconds(0), std::chrono::seconds(6)};
  int n = 0;
  for (const auto pause : pauses) {
    auto uid = servers.dovecot->append(kCyrillic, "INBOX", plain_message("Ivan <ivan@example.test>", subject, "Новое"));
    ASSERT_TRUE(uid) << uid.error();
    now += pause;
    // Each round delivers two letters and searches after the first, so the expected totals are 1,
    // 3 and 5.
    EXPECT_EQ(found(), ++n) << "after " << pause.count() << " s";
    auto next = servers.dovecot->append(kCyrillic, "INBOX", plain_message("Ivan <ivan@example.test>", subject, "Ещё"));
    ASSERT_TRUE(next) << next.error();
    ++n;
    // Reads the second letter by its UID with no search in between, so the read itself has to
    // notice the new mail.
    const Json read = tool("email_read", Json{{"id", std::to_string(*next)}});
    ASSERT_EQ(read["ok"], true) << read.dump();
    EXPECT_EQ(read["data"]["text"], "Ещё");
  }
  // The clock refers to a local variable of this test, so it must not stay installed after it.
  mail::set_mail_session_clock({});
}

// Forms met in public test messages, delivered to Dovecot and read through the tools as Python's email
// reads them: encoded words split after a padded one, a first line of blanks, a zone without its
// leading zero, a sender as a name and a bare address, an HTML-only text with entities, and
// attachments in unpadded base64 and in uuencode whose lines lost their trailing blanks.
TEST_F(MailFlowTest, FormsOfPublicMessagesReadWhole) {
  auto& servers = shared_mail_servers();
  const std::string tag = std::to_string(::getpid());
  // 251 bytes make five full uuencode lines of 45 and one of 26. The last five bytes of each full
  // group stay zero, so each full line ends in at least six encoded blanks, and these are what the
  // stripping removes.
  std::string zip(251, '\0');
  for (std::size_t i = 0; i < zip.size(); ++i) {
    if (i % 45 < 40) zip[i] = static_cast<char>('A' + i % 26);
  }
  // Uuencoded as the writers do it, and then stripped of the blanks at the line ends.
  std::string uuencoded = "begin 644 archive.zip\r\n";
  for (std::size_t at = 0; at < zip.size(); at += 45) {
    const std::string chunk = zip.substr(at, 45);
    // The first character gives the number of bytes in the line: 45 becomes "M" and 26 becomes
    // ":". With it a reader can tell how many blanks were lost at the end.
    std::string line(1, static_cast<char>(0x20 + chunk.size()));
    for (std::size_t i = 0; i < chunk.size(); i += 3) {
      // Positions past the end count as zero. The last line needs this, as its 26 bytes do not
      // divide by three.
      const auto byte = [&](std::size_t k) { return k < chunk.size() ? static_cast<unsigned char>(chunk[k]) : 0u; };
      const unsigned a = byte(i), b = byte(i + 1), c = byte(i + 2);
      // Splits three bytes into four groups of six bits. The bits that the shifts leave above the
      // sixth are masked off in the next line, and a group of zero becomes a blank.
      for (unsigned sextet : {a >> 2, (a << 4) | (b >> 4), (b << 2) | (c >> 6), c})
        line.push_back(static_cast<char>(0x20 + (sextet & 0x3F)));
    }
    while (line.back() == ' ') line.pop_back();
    uuencoded += line + "\r\n";
  }
  // The closing line of length zero is written with a backtick and not with a blank, so it
  // survives the stripping that the data lines go through.
  uuencoded += "`\r\nend\r\n";
  const std::string messages[] = {
      "From: =?koi8-r?B?6dfBzg==?= =?koi8-r?B?IPDF1NLP1w==?= <ivan@example.test>\r\nTo: boris@example.test\r\n"
      "Subject: =?utf-8?B?0J7RgtGH0ZHRgg==?= =?utf-8?B?INC30LAg0LTQtdC60LDQsdGA0Yw=?= " +
          tag +
          "\r\nDate: Tue, 3 Dec 2024 09:30:00 -600\r\nMIME-Version: 1.0\r\n"
          "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Fr&ouml;sche &copy; 2024 &mdash; ok</p>\r\n",
      "  \r\nFrom: Big Bug bb@bug.com\r\nTo: boris@example.test\r\nSubject: Files " + tag +
          "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
          "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nДва файла\r\n"
          "--b\r\nContent-Type: application/octet-stream; name=\"zeros.bin\"\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\nAAAAAA\r\n"
          "--b\r\nContent-Type: application/zip; name=\"archive.zip\"\r\nContent-Transfer-Encoding: "
          "x-uuencode\r\n\r\n" +
          uuencoded + "--b--\r\n",
  };
  // Same order as the messages: position 0 is the HTML letter and position 1 the one with the
  // files.
  std::vector<std::uint32_t> uids;
  for (const auto& message : messages) {
    auto uid = servers.dovecot->append(kCyrillic, "INBOX", message);
    ASSERT_TRUE(uid) << uid.error();
    uids.push_back(*uid);
  }
  SmtpSink sink(servers.certificates, SinkOptions{kCyrillic.name, kCyrillic.password});
  connect(kCyrillic, sink.port());

  const Json report = tool("email_search", Json{{"subject", "Отчёт за декабрь " + tag}});
  ASSERT_EQ(report["data"]["messages"].size(), 1u) << report.dump();
  // White space between two neighbouring encoded words is dropped in decoding, so the blank after
  // the first word has to come from inside the second one.
  EXPECT_EQ(report["data"]["messages"][0]["subject"], "Отчёт за декабрь " + tag);
  EXPECT_EQ(report["data"]["messages"][0]["from"], "Иван Петров <ivan@example.test>");
  // The zone "-600" is read as six hours and no minutes, although it lacks the leading zero.
  EXPECT_EQ(report["data"]["messages"][0]["date"], "2024-12-03T09:30:00-06:00");
  const Json read = tool("email_read", Json{{"id", std::to_string(uids[0])}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["data"]["headers"]["subject"], "Отчёт за декабрь " + tag);
  EXPECT_EQ(read["data"]["headers"]["from"], "Иван Петров <ivan@example.test>");
  EXPECT_EQ(read["data"]["headers"]["date"], "2024-12-03T09:30:00-06:00");
  // The tags are gone and the three named entities have become their characters.
  EXPECT_EQ(read["data"]["text"], "Frösche © 2024 — ok");

  const Json listed = tool("email_search", Json{{"subject", "Files " + tag}});
  ASSERT_EQ(listed["data"]["messages"].size(), 1u) << listed.dump();
  // The header has no angle brackets: the last word is taken as the address and the words before
  // it as the name.
  EXPECT_EQ(listed["data"]["messages"][0]["from"], "Big Bug <bb@bug.com>");
  const Json files = tool("email_read", Json{{"id", std::to_string(uids[1])}});
  ASSERT_EQ(files["ok"], true) << files.dump();
  EXPECT_EQ(files["data"]["headers"]["subject"], "Files " + tag);
  EXPECT_EQ(files["data"]["headers"]["from"], "Big Bug <bb@bug.com>");
  EXPECT_EQ(files["data"]["text"], "Два файла");
  ASSERT_EQ(files["data"]["attachments"].size(), 2u);
  // Six base64 characters hold 36 bits, which is four whole bytes with four bits left over; the
  // missing padding must not cost the last byte.
  EXPECT_EQ(files["data"]["attachments"][0]["size"], 4u);
  EXPECT_EQ(files["data"]["attachments"][1]["size"], zip.size());
  const std::string expected[] = {std::string(4, '\0'), zip};
  // The tool counts attachments from 1 and the array from 0, hence the index - 1 in the
  // comparison.
  for (int index = 1; index <= 2; ++index) {
    const Json saved =
        tool("email_get_attachment",
             Json{{"id", std::to_string(uids[1])}, {"index", index}, {"destination", (root / "work").string()}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    std::ifstream file(saved["data"]["path"].get<std::string>(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()),
              expected[index - 1])
        << index;
  }
}

// The IMAP login fails, and its failure is the one reported, although nothing is expected to
// listen on SMTP port 1. The failed attempt must leave nothing behind, neither an entry in the
// connection list nor a secret.
TEST_F(MailFlowTest, WrongPasswordGivesTheReauthTexts) {
  auto reply = call("imap_connect", Json{{"provider", "custom"},
                                         {"address", kUser.name},
                                         {"password", "wrong"},
                                         {"imapHost", "localhost"},
                                         {"imapPort", shared_mail_servers().dovecot->port()},
                                         {"smtpHost", "localhost"},
                                         {"smtpPort", 1u}});
  ASSERT_FALSE(reply.has_value());
  // The short text for the user; the kind of the login test's failure for the page to decide by.
  EXPECT_EQ(reply.error(), refusal("reauth_required", "Доступ к ящику истёк — нужно переподключить"));
  EXPECT_EQ(call("connections_list").value(), Json::array());
  EXPECT_TRUE(secrets->contents().empty());
}

TEST_F(MailFlowTest, ReconnectingWithAWrongPasswordKeepsTheWorkingSecret) {
  SmtpSink sink(shared_mail_servers().certificates, SinkOptions{kUser.name, kUser.password});
  connect(kUser, sink.port());
  // A snapshot of the stored secrets. The second attempt is for the same address, so saving before
  // the login test would overwrite the working password.
  const auto before = secrets->contents();
  auto reply = call("imap_connect", Json{{"provider", "custom"},
                                         {"address", kUser.name},
                                         {"password", "wrong"},
                                         {"imapHost", "localhost"},
                                         {"imapPort", shared_mail_servers().dovecot->port()},
                                         {"smtpHost", "localhost"},
                                         {"smtpPort", sink.port()}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(secrets->contents(), before);
  // The account still works with the old password, so the failed attempt damaged neither the
  // secret nor the record.
  EXPECT_EQ(tool("email_folders")["ok"], true);
}

TEST_F(MailFlowTest, CertificateForAnotherNameIsRefused) {
  // Same server and correct password as in a working connection; only the host differs. The
  // certificate is not valid for the numeric address, so the handshake must fail before the
  // password is sent.
  auto reply = call("imap_connect", Json{{"provider", "custom"},
                                         {"address", kUser.name},
                                         {"password", kUser.password},
                                         {"imapHost", "127.0.0.1"},
                                         {"imapPort", shared_mail_servers().dovecot->port()},
                                         {"smtpHost", "127.0.0.1"},
                                         {"smtpPort", 1u}});
  ASSERT_FALSE(reply.has_value());
  // The login test's error is stored short; the long text is the session's.
  EXPECT_EQ(reply.error(), refusal("provider_error", "Почтовый сервер не отвечает или отказал"));
  mail::MailCredentials credentials{
      "c_test",
      "custom",
      kUser.name,
      kUser.password,
      connections::CustomServer{"127.0.0.1", shared_mail_servers().dovecot->port(), "127.0.0.1", 1},
      true};
  // Calls the login test directly, since the command above passes on only a short text and the
  // reason would be lost.
  auto tested = mail::mail_test_connection(credentials);
  ASSERT_FALSE(tested);
  EXPECT_TRUE(tested.error().starts_with("provider_error: TLS с 127.0.0.1 не установился (certificate verify failed"))
      << tested.error();
}

// A server that answers a TLS client with plain text must give an error about the handshake, and
// the client must not go on without encryption. The listener is opened by hand for this, as the
// shared server speaks TLS.
TEST_F(MailFlowTest, PlainTextServerFailsTheHandshake) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname reads it back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // Serves one connection: it sends the greeting, takes one read of what the client sends and
  // closes. The listener already accepts connections before the thread starts, so the client
  // cannot come too early.
  std::thread server([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const std::string greeting = "* OK plain IMAP ready\r\n";
    (void)::write(fd, greeting.data(), greeting.size());
    char buffer[512];
    (void)::read(fd, buffer, sizeof buffer);
    ::close(fd);
  });
  mail::MailCredentials credentials{"c_plain",
                                    "custom",
                                    kUser.name,
                                    kUser.password,
                                    connections::CustomServer{"localhost", ntohs(address.sin_port), "localhost", 1},
                                    true};
  auto tested = mail::mail_test_connection(credentials);
  // The join comes before the first ASSERT. An early return with a thread that is still joinable
  // would end the whole program through std::terminate.
  server.join();
  ::close(listener);
  ASSERT_FALSE(tested);
  // Compares up to the opening bracket, because the reason after it is the TLS library's wording.
  EXPECT_TRUE(tested.error().starts_with("provider_error: TLS с localhost не установился (")) << tested.error();
}

TEST_F(MailFlowTest, NoMailboxGivesNeedsConnectionBeforeArguments) {
  EXPECT_EQ(tool("email_read", Json{{"id", 42}})["error"],
            "needs_connection: Почта не подключена: вызови email_connect");
  // The account name is quoted back with its blanks, so a name of blanks counts as an unknown
  // mailbox and not as a missing argument.
  EXPECT_EQ(tool("email_search", Json{{"account", "  "}})["error"], "needs_connection: ящик «  » не подключён");
  const Json accounts = tool("email_accounts");
  EXPECT_EQ(accounts["data"]["accounts"], Json::array());
  // With no account the list is still a success, and it names the tool that connects one.
  EXPECT_EQ(accounts["data"]["connect"], "email_connect");
}

TEST_F(MailFlowTest, SmtpRefusalsAreClassified) {
  struct Case {
    std::string reply;
    std::string prefix;
  };
  // In SMTP a 5xx reply is permanent and a 4xx one temporary. The same step, authentication,
  // therefore asks the user to reconnect in the first case and reports a passing failure in the
  // second.
  const Case cases[] = {
      {"535 5.7.8 Authentication credentials invalid",
       "reauth_required: почтовый сервер не принял доступ к ящику (permanent error (535): 5.7.8"},
      {"454 4.7.0 Authentication temporarily unavailable",
       "provider_error: письмо не отправлено (transient error (454): "},
  };
  SmtpSink good(shared_mail_servers().certificates, SinkOptions{kUser.name, kUser.password});
  connect(kUser, good.port());
  for (const auto& c : cases) {
    SinkOptions options{kUser.name, kUser.password};
    options.auth_reply = c.reply;
    SmtpSink sink(shared_mail_servers().certificates, options);
    // The IMAP port is 1 because delivery does not use it; what matters is the sink's port.
    mail::MailCredentials credentials{"c_smtp",
                                      "custom",
                                      kUser.name,
                                      kUser.password,
                                      connections::CustomServer{"localhost", 1, "localhost", sink.port()},
                                      true};
    const mail::ComposeArgs compose = short_letter();
    auto built = mail::build_mime_message(compose);
    ASSERT_TRUE(built);
    auto delivered = mail::smtp_deliver(*mail::smtp_endpoint(credentials), credentials, *built);
    ASSERT_FALSE(delivered);
    EXPECT_TRUE(delivered.error().starts_with(c.prefix)) << delivered.error();
    // The sink must hold no letter: a refused login ends the delivery before the message is handed
    // over.
    EXPECT_TRUE(sink.received().empty());
  }
  // A server that offers no authentication never gets the message unauthenticated.
  SinkOptions none{kUser.name, kUser.password};
  // With no mechanism on offer the client has nothing to log in with, and it must give up.
  none.mechanisms.clear();
  SmtpSink open_relay(shared_mail_servers().certificates, none);
  mail::MailCredentials credentials{"c_smtp",
                                    "custom",
                                    kUser.name,
                                    kUser.password,
                                    connections::CustomServer{"localhost", 1, "localhost", open_relay.port()},
                                    true};
  const mail::ComposeArgs compose = short_letter();
  auto delivered =
      mail::smtp_deliver(*mail::smtp_endpoint(credentials), credentials, *mail::build_mime_message(compose));
  ASSERT_FALSE(delivered);
  EXPECT_TRUE(delivered.error().starts_with("provider_error: письмо не отправлено (internal client error"))
      << delivered.error();
}

// The mail tools' failures carry the codes the engine switches on, by what failed: a mailbox that is
// not connected or refuses the access is a refusal, a message, folder or attachment that is not there
// is not found, malformed arguments are bad arguments, a server that cannot be reached a time-out, and
// a send stopped before it went out a stop.
TEST_F(MailFlowTest, MailFailuresCarryTheirCodes) {
  // Reduces a reply to one word: "ok" on success, else its code, or an empty string when the
  // failure carries none.
  const auto code_of = [](const Json& reply) { return reply.value("ok", false) ? "ok" : reply.value("code", ""); };
  EXPECT_EQ(code_of(tool("email_read", Json{{"id", "1"}})), "refused");

  auto& servers = shared_mail_servers();
  SinkOptions refusing{kUser.name, kUser.password};
  // This sink refuses every login, yet connecting below succeeds, so the connect command does not
  // fail on SMTP access. The refusal appears with the send, the last of the cases.
  refusing.auth_reply = "535 5.7.8 Authentication credentials invalid";
  SmtpSink sink(servers.certificates, refusing);
  auto uid = servers.dovecot->append(kUser, "INBOX", report_message());
  ASSERT_TRUE(uid) << uid.error();
  connect(kUser, sink.port());
  const std::string id = std::to_string(*uid);

  struct Case {
    std::string tool;
    Json args;
    std::string code;
  };
  // Each row has one thing wrong, so the code can be traced to it. 4000000000 still fits the 32
  // bits of a UID, which makes it a valid id with no message, unlike the text in the row before.
  // Index 9 comes with a destination, as the row after it shows that a missing one is an error by
  // itself. The flag row names no flag to change, and the first draft row has no body.
  const std::vector<Case> cases = {
      {"email_read", {{"id", "не число"}}, "bad_arguments"},
      {"email_read", {{"id", "4000000000"}}, "not_found"},
      {"email_search", {{"folder", "Нет такой папки"}}, "not_found"},
      {"email_search", {{"since", "позавчера"}}, "bad_arguments"},
      {"email_get_attachment", {{"id", id}, {"index", 9}, {"destination", "вложение.pdf"}}, "not_found"},
      {"email_get_attachment", {{"id", id}, {"index", 1}}, "bad_arguments"},
      {"email_move", {{"ids", Json::array()}, {"folder", "Архив"}}, "bad_arguments"},
      {"email_flag", {{"ids", {id}}}, "bad_arguments"},
      {"email_draft", {{"recipients", {"dora@example.test"}}, {"subject", "s"}}, "bad_arguments"},
      {"email_draft",
       {{"recipients", {"dora@example.test"}}, {"subject", "s"}, {"body", "b"}, {"attachments", {"нет.pdf"}}},
       "not_found"},
      {"email_send", {{"recipients", {"dora@example.test"}}, {"subject", "s"}, {"body", "b"}}, "refused"},
  };
  for (const auto& c : cases) {
    // Adds the tool and its arguments to a failure message, since the rows share the same check.
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const Json reply = tool(c.tool, c.args);
    EXPECT_EQ(code_of(reply), c.code) << reply.dump();
  }

  // A server nobody listens at (port 1 of the loopback): the connection fails at once, as a time-out would.
  mail::MailCredentials unreachable{"c_unreachable",
                                    "custom",
                                    kUser.name,
                                    kUser.password,
                                    connections::CustomServer{"localhost", 1, "localhost", 1},
                                    true};
  auto folders = mail::mail_list_folders(unreachable);
  ASSERT_FALSE(folders);
  // The mail functions return text; mail_failure and ToolError turn it into the code, so this
  // checks the conversion along with the failure.
  EXPECT_EQ(tools::ToolError(mail::mail_failure(folders.error())).code, tools::ToolCode::timeout) << folders.error();
  const mail::ComposeArgs compose = short_letter();
  auto built = mail::build_mime_message(compose);
  ASSERT_TRUE(built);
  auto delivered = mail::smtp_deliver(*mail::smtp_endpoint(unreachable), unreachable, *built);
  ASSERT_FALSE(delivered);
  EXPECT_EQ(tools::ToolError(mail::mail_failure(delivered.error())).code, tools::ToolCode::timeout)
      << delivered.error();
  // The stop callback answers yes from the start, and the server is the same unreachable one. Had
  // the send tried to connect first, the code would be a time-out, so "stopped" shows that the
  // callback is asked before that.
  auto stopped = mail::mail_send(unreachable, std::nullopt, compose, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(tools::ToolError(mail::mail_failure(stopped.error())).code, tools::ToolCode::stopped) << stopped.error();
}

}  // namespace
}  // namespace nivora::test
