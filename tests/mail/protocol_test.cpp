// The IMAP response parser, folder roles, the search grammar, error classification and SMTP dot-stuffing.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "src/integrations/mail/engine/errors.hpp"
#include "src/integrations/mail/engine/imap_commands.hpp"
#include "src/integrations/mail/engine/mailbox.hpp"
#include "src/integrations/mail/net/imap_client.hpp"
#include "src/integrations/mail/net/smtp_client.hpp"

namespace nivora::mail {
namespace {

// Parses bytes that are expected to be valid. A failed response is reported as a test failure and
// left out, so the result can be shorter than the input. EXPECT is used because ASSERT cannot
// return from a function that has a value.
std::vector<ImapResponse> parse_ok(std::string_view bytes, const ResponseLimits& limits = {}) {
  std::vector<ImapResponse> out;
  for (auto& response : parse_all_responses(bytes, limits)) {
    EXPECT_TRUE(response) << response.error();
    if (response) out.push_back(std::move(*response));
  }
  return out;
}

TEST(ImapResponse, FetchWithSectionsLiteralsAndNil) {
  const auto responses = parse_ok(
      "* 3 FETCH (UID 9 FLAGS (\\Seen) BODY[HEADER.FIELDS (SUBJECT FROM)] {14}\r\nSubject: x\r\n\r\n INTERNALDATE "
      "NIL)\r\n"
      "A1 OK [APPENDUID 7 42] done\r\n+ dGVzdA==\r\n");
  ASSERT_EQ(responses.size(), 3u);
  // The values are the number 3, FETCH and then the list. Its eight items are four name and value
  // pairs: UID, FLAGS, BODY[...] and INTERNALDATE.
  const auto& items = responses[0].values[2].items;
  ASSERT_EQ(items.size(), 8u);
  // The section stays one item although it contains a space and parentheses; splitting it there
  // would shift the values after it.
  EXPECT_EQ(items[4].text, "BODY[HEADER.FIELDS (SUBJECT FROM)]");
  // The {14} counts bytes: 10 for "Subject: x" and 4 for the two line ends, which belong to the
  // literal and do not end the response.
  EXPECT_EQ(items[5].text, "Subject: x\r\n\r\n");
  EXPECT_EQ(items[7].kind, ImapValue::Kind::nil);
  EXPECT_EQ(responses[1].tag, "A1");
  EXPECT_EQ(responses[1].status, "OK");
  // The code is kept without its square brackets.
  EXPECT_EQ(responses[1].code, "APPENDUID 7 42");
  EXPECT_EQ(responses[2].type, ImapResponse::Type::continuation);
  EXPECT_EQ(base::base64_decode_lenient(responses[2].text), "test");
}

TEST(ImapResponse, QuotedEscapesAndLiteralMailboxNames) {
  const auto responses = parse_ok("* LIST (\\Noselect) \"/\" \"a \\\"b\\\\\"\r\n* LIST () \"/\" {3}\r\nx y\r\n");
  EXPECT_EQ(responses[0].values[3].text, "a \"b\\");
  EXPECT_EQ(responses[1].values[3].text, "x y");
}

TEST(ImapResponse, CapsRefuseWhatIsTooBigOrTooDeep) {
  ResponseLimits limits;
  // The limits are tiny so that short inputs cross them: the literal is 11 bytes against 10, the
  // lists are nested 4 deep against 3, and the long line has over 100 characters against 64.
  limits.max_literal = 10;
  limits.max_depth = 3;
  limits.max_line = 64;
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"* 1 FETCH (BODY[] {11}\r\nhello world)\r\n", "literal too large"},
      {"* X ((((a))))\r\n", "nested too deep"},
      {"* " + std::string(100, 'a') + "\r\n", "line too long"},
      {"* X (a\r\n", "unclosed list"},
      {"* X \"open\r\n", "unclosed string"},
      {"A1 WHAT\r\n", "tagged response without status"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_all_responses(c.input, limits);
    // Breaking a size cap ends the reading with no response at all, while malformed syntax within
    // the caps gives one response that holds the error.
    if (c.error == "line too long" || c.error == "literal too large") {
      // The reader stops there: nothing past the cap is kept.
      EXPECT_TRUE(parsed.empty()) << c.input;
      continue;
    }
    ASSERT_EQ(parsed.size(), 1u) << c.input;
    ASSERT_FALSE(parsed[0]) << c.input;
    EXPECT_NE(parsed[0].error().find(c.error), std::string::npos) << parsed[0].error();
  }
}

// A server's bytes handed out a few at a time, as a socket gives them; the peer closes at the end.
class ChunkedStream final : public ByteStream {
 public:
  ChunkedStream(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  // Hands out the smallest of the caller's buffer, the chunk size and what is left. Once the bytes
  // run out it returns 0, which the reader takes as the peer closing.
  std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t size) override {
    const std::size_t take = std::min({size, chunk_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, take, buffer);
    at_ += take;
    return take;
  }
  // Reading a response sends nothing, so writes are accepted and dropped.
  std::expected<void, std::string> write_all(std::string_view) override { return {}; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

// A large literal is received straight into its place while a reader works on what has come; the
// reader may stop early, and the rest is received after it; a peer gone mid-literal is an error.
TEST(ImapResponse, LargeLiteralIsWorkedOnWhileItArrives) {
  std::string literal;
  // The lines are numbered so that a lost, repeated or misplaced piece changes the content and
  // fails the comparison.
  for (int i = 0; literal.size() < 50'000; ++i) literal += "line " + std::to_string(i) + "\r\n";
  const std::string wire =
      "* 1 FETCH (UID 7 BODY[] {" + std::to_string(literal.size()) + "}\r\n" + literal + ")\r\nA1 OK done\r\n";
  std::vector<std::size_t> seen;
  bool prefix_ok = true;
  // Notes how much has come and checks it against the start of the literal before asking for more.
  // receive_more returns false when the literal is complete or the peer has gone, so the last
  // sample shows how far it got.
  const LiteralReader watcher = [&](ArrivingBytes& bytes) {
    do {
      seen.push_back(bytes.received());
      prefix_ok = prefix_ok && std::string_view(bytes.data(), bytes.received()) ==
                                   std::string_view(literal).substr(0, bytes.received());
    } while (bytes.receive_more());
  };
  // Returns at once without receiving anything, so the rest of the literal has to be fetched after
  // the reader is done.
  const LiteralReader idle = [](ArrivingBytes&) {};
  struct Case {
    const LiteralReader* reader;
    std::size_t cut;  // bytes of the wire the peer sends before it closes
  };
  // Half of the wire ends well inside the literal, because the text before it is only a few dozen
  // bytes long.
  const Case cases[] = {
      {&watcher, wire.size()}, {&idle, wire.size()}, {nullptr, wire.size()}, {&watcher, wire.size() / 2}};
  for (const auto& c : cases) {
    seen.clear();
    prefix_ok = true;
    // With at most 3000 bytes a read, a literal of just over 50,000 bytes takes about 17 reads,
    // which is why more than 10 samples are expected below.
    ChunkedStream stream(wire.substr(0, c.cut), 3000);
    BufferedReader reader(stream);
    auto raw = read_raw_response(reader, {}, c.reader);
    if (c.cut < wire.size()) {
      ASSERT_FALSE(raw);
      EXPECT_NE(raw.error().find("Connection"), std::string::npos) << raw.error();
      // The reader did get to work on the part that came, yet the response as a whole is still an
      // error.
      ASSERT_FALSE(seen.empty());
      EXPECT_LT(seen.back(), literal.size());
      continue;
    }
    ASSERT_TRUE(raw) << raw.error();
    ASSERT_EQ(raw->literals.size(), 1u);
    EXPECT_EQ(raw->literals[0], literal);
    // Reading the next response shows that the literal and the closing parenthesis were consumed
    // exactly, with nothing left over or swallowed.
    auto done = read_raw_response(reader);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->text, "A1 OK done");
    if (c.reader == &watcher) {
      EXPECT_TRUE(prefix_ok);
      ASSERT_GT(seen.size(), 10u);
      // The first sample is short of the full size, so the reader was called before the literal
      // had fully arrived; the last one equals it, so it saw everything.
      EXPECT_LT(seen.front(), literal.size());
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      EXPECT_EQ(seen.back(), literal.size());
    }
  }
}

TEST(ImapNames, ModifiedUtf7AndInternalDate) {
  // Text between '&' and '-' is base64 of UTF-16 big-endian: "BCc" holds the bits of 0x0427, the
  // letter Ч. "&-" stands for a plain '&'.
  EXPECT_EQ(decode_modified_utf7("&BCcENQRABD0EPgQyBDgEOgQ4-"), "Черновики");
  EXPECT_EQ(decode_modified_utf7("A&-B"), "A&B");
  EXPECT_EQ(decode_modified_utf7("&BCc"), "&BCc");  // malformed: shown as listed
  EXPECT_EQ(internal_date_rfc3339("02-Oct-2024 10:00:05 +0300"), "2024-10-02T10:00:05+03:00");
  // A day padded with a space becomes "02", and a zero offset is written as Z.
  EXPECT_EQ(internal_date_rfc3339(" 2-Oct-2024 10:00:05 +0000"), "2024-10-02T10:00:05Z");
  EXPECT_EQ(internal_date_rfc3339("garbage"), std::nullopt);
}

TEST(ImapCommands, LoginArgumentsAreQuotedOrLiterals) {
  // Inside quotes, both the quote and the backslash get a backslash in front.
  EXPECT_EQ(login_argument("p\"a\\ss").text, "\"p\\\"a\\\\ss\"");
  EXPECT_FALSE(login_argument("plain").literal);
  // Non-ASCII text and line breaks are sent as literals, since a quoted string cannot carry CR or
  // LF. A mailbox name with a line break is refused outright instead.
  EXPECT_TRUE(login_argument("пароль").literal);
  EXPECT_TRUE(login_argument("a\r\nb").literal);
  EXPECT_FALSE(quote_mailbox("a\nb"));
}

TEST(ImapCommands, FolderRolesByName) {
  struct Case {
    std::string name;
    std::optional<FolderRole> role;
  };
  // The last part of the path decides, after either '/' or '.', so "INBOX/Sent Items" is sent and
  // not inbox. A name that matches no role gives nullopt.
  const Case cases[] = {{"INBOX/Sent Items", FolderRole::sent}, {"INBOX.Spam", FolderRole::junk},
                        {"Черновики", FolderRole::drafts},      {"Work.Projects", std::nullopt},
                        {"Удалённые", FolderRole::trash},       {"Архив", FolderRole::archive},
                        {"Входящие", FolderRole::inbox}};
  for (const auto& c : cases) EXPECT_EQ(folder_role_by_name(c.name), c.role) << c.name;
}

TEST(ImapCommands, SearchQueryGrammar) {
  SearchCriteria criteria;
  criteria.sender = "Иван";
  criteria.unread = true;
  criteria.since = "01.09.2026";
  // The Cyrillic sender is what brings in CHARSET UTF-8; the ASCII-only query below goes without
  // it. The date is rewritten in IMAP's form.
  EXPECT_EQ(build_search_query(criteria)->text, "CHARSET UTF-8 FROM \"Иван\" SINCE 1-Sep-2026 UNSEEN");
  SearchCriteria only_attachments;
  only_attachments.has_attachments = true;
  // has_attachments adds no key to the query, and a query left without keys becomes ALL.
  EXPECT_EQ(build_search_query(only_attachments)->text, "ALL");
  SearchCriteria quoting;
  // The tab is dropped, the quotes and the backslash are escaped, and the blank text adds no key.
  // flagged = false is a condition of its own, UNFLAGGED, unlike a field left unset.
  quoting.subject = "a \"b\"\t\\c";
  quoting.text = "   ";
  quoting.flagged = false;
  EXPECT_EQ(build_search_query(quoting)->text, "SUBJECT \"a \\\"b\\\"\\\\c\" UNFLAGGED");
}

TEST(ImapCommands, SearchDates) {
  // These all mean the same day: signs, missing zeros, month names in any case, outer spaces and a
  // trailing fourth part are tolerated.
  for (const char* good : {"2026-09-01", "+2026-9-1", "1-SEP-2026", "01.09.2026", "  1.9.2026 ", "2026-09-01-extra"}) {
    EXPECT_EQ(parse_search_date(good), "1-Sep-2026") << good;
  }
  // The day is checked against 31 and not against the month's length, so this passes through while
  // day 32 below is refused.
  EXPECT_EQ(parse_search_date("31.02.2026"), "31-Feb-2026");
  // Refused in turn for slashes, a year before 1970, day-first order with dashes, month 13, day 32
  // and no text at all. The message quotes the input as given.
  for (const char* bad : {"2026/09/01", "1969-12-31", "01-09-2026", "2026-13-01", "32.01.2026", ""}) {
    auto parsed = parse_search_date(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), "Дату «" + std::string(bad) + "» не разобрать: пишите 2026-09-01 или 01.09.2026");
  }
}

TEST(ImapCommands, BodyStructureTextPartAndAttachments) {
  auto parse = [](std::string_view text) {
    // Wrapped as an untagged response, the structure is the second value, after X.
    auto responses = parse_ok(std::string("* X ") + std::string(text) + "\r\n");
    return *parse_body_structure(responses[0].values[1]);
  };
  const BodyNode single = parse("(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"KOI8-R\") NIL NIL \"QUOTED-PRINTABLE\" 10 1)");
  auto ref = find_text_part(single, false);
  ASSERT_TRUE(ref);
  // A message that is not multipart still addresses its only body as part 1. The charset keeps its
  // spelling while the encoding is lower-cased.
  EXPECT_EQ(ref->path, std::vector<std::uint32_t>{1});
  EXPECT_EQ(ref->charset, "KOI8-R");
  EXPECT_EQ(ref->transfer_encoding, "quoted-printable");
  const BodyNode mixed = parse(
      "(((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1) \"alternative\")"
      "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 10) \"mixed\")");
  // The plain text is the first child of the first child, hence 1.1. The pdf counts as an
  // attachment by its name parameter, with no disposition given.
  EXPECT_EQ(find_text_part(mixed, false)->path, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_TRUE(has_attachment(mixed));
  const BodyNode html_only = parse(
      "(((\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1) \"alternative\")(\"image\" \"png\" NIL NIL NIL \"base64\" 10 NIL "
      "(\"inline\" (\"filename\" \"a.png\")) NIL) \"mixed\")");
  // The flag allows HTML as a fallback: without it only plain text will do. The inline image is
  // not counted as an attachment even though it has a file name.
  EXPECT_FALSE(find_text_part(html_only, false));
  EXPECT_EQ(find_text_part(html_only, true)->path, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_FALSE(has_attachment(html_only));
}

TEST(MailErrors, ClassificationAndLostConnections) {
  EXPECT_EQ(
      classify_imap_error("NO [AUTHENTICATIONFAILED] Authentication failed."),
      "reauth_required: почтовый сервер не принял доступ к ящику (NO [AUTHENTICATIONFAILED] Authentication failed.)");
  EXPECT_EQ(classify_imap_error("NO [NONEXISTENT] Mailbox doesn't exist"),
            "not_found: такой папки в ящике нет (NO [NONEXISTENT] Mailbox doesn't exist)");
  // Both kinds of wording appear here, and the credentials one wins over the unknown mailbox.
  EXPECT_TRUE(classify_imap_error("NO invalid credentials for unknown mailbox").starts_with("reauth_required: "));
  EXPECT_TRUE(classify_imap_error("NO quota").starts_with("provider_error: "));
  // The marker is found in any letter case and even inside an already classified message.
  EXPECT_TRUE(is_connection_lost("provider_error: почтовый сервер ответил отказом (Connection Lost)"));
  EXPECT_TRUE(is_connection_lost("Connection timed out (os error 110)"));
  EXPECT_TRUE(is_connection_lost("not_found: папки «Geoffrey» в ящике нет. Есть: INBOX"));
  EXPECT_FALSE(is_connection_lost("not_found: такой папки в ящике нет (NO [NONEXISTENT])"));
}

TEST(MailboxFolders, ResolutionByRoleNameAndWireName) {
  // The columns are the shown name, the wire name, whether the folder can be opened, and the role.
  // Shared cannot be opened, so the error messages below leave it out of their lists.
  const std::vector<MailFolder> folders{{"INBOX", "INBOX", true, FolderRole::inbox},
                                        {"Черновики", "&BCcENQRABD0EPgQyBDgEOgQ4-", true, FolderRole::drafts},
                                        {"Work", "Work", true, std::nullopt},
                                        {"Работа", "&BCAEMAQxBD4EQgQw-", true, std::nullopt},
                                        {"Shared", "Shared", false, std::nullopt}};
  for (const char* inbox : {"Входящие", "inbox", "INBOX", "\\Inbox", ""}) {
    EXPECT_EQ(resolve_mail_folder(folders, std::string(inbox)), "INBOX") << inbox;
  }
  EXPECT_EQ(resolve_mail_folder(folders, std::nullopt), "INBOX");
  // A role's name finds the folder too, and the result is the wire name, the form the server
  // understands.
  EXPECT_EQ(resolve_mail_folder(folders, std::string("draft")), "&BCcENQRABD0EPgQyBDgEOgQ4-");
  EXPECT_EQ(resolve_mail_folder(folders, std::string("WORK")), "Work");
  // ASCII names match in any case, as WORK did, but Cyrillic letters are compared exactly, so
  // "работа" does not find "Работа".
  EXPECT_EQ(resolve_mail_folder(folders, std::string("работа")).error(),
            "not_found: папки «работа» в ящике нет. Есть: INBOX, Черновики, Work, Работа");
  EXPECT_EQ(resolve_mail_folder(folders, std::string("архив")).error(),
            "not_found: папки «архив» в ящике нет. Есть: INBOX, Черновики, Work, Работа");
  EXPECT_EQ(resolve_mail_folder(folders, std::string("a\nb")).error(),
            "not_found: в имени папки не бывает переводов строки");
  // With no folders listed and no name asked for, INBOX is still the answer.
  EXPECT_EQ(resolve_mail_folder({}, std::nullopt), "INBOX");
}

TEST(SmtpWire, DotStuffingAndLineEnds) {
  // Lines that start with a dot get a second one, since a lone dot would end the message early.
  // The bare LF becomes CRLF, the unfinished last line is closed, and then the ending dot line
  // follows.
  EXPECT_EQ(smtp_dot_stuff(".a\r\nb\n..c\r\n."), "..a\r\nb\r\n...c\r\n..\r\n.\r\n");
  EXPECT_EQ(smtp_dot_stuff("x"), "x\r\n.\r\n");
}

}  // namespace
}  // namespace nivora::mail
