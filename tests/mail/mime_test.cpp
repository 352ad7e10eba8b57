// Reading and writing mail: header fields, text, snippets, attachments, composed messages and drafts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "src/integrations/mail/mime/mime.hpp"
#include "src/integrations/mail/net/imap_client.hpp"

namespace nivora::mail {
namespace {

TEST(MimeHeaders, LastOccurrenceWinsExceptCc) {
  const std::string header =
      "Subject: first\r\nSubject: =?utf-8?B?0LLRgtC+0YDQsNGP?=\r\nFrom: \"Иван Петров\" <ivan@example.test>\r\n"
      "To: a@example.test\r\nTo: b@example.test, Group: c@example.test, d@example.test;\r\n"
      "Cc: e@example.test\r\nCc: F <f@example.test>, <>\r\nDate: Tue, 1 Oct 2024 09:05:07 -0130\r\n"
      "Message-ID: <one@x>\r\nIn-Reply-To: <a@x> <b@x>\r\nReferences: <r1@x> <r2@x>\r\n <r3@x>\r\n\r\n";
  const auto headers = parse_message_headers(header);
  EXPECT_EQ(headers.subject, "вторая");
  // The display name loses its quotes in from; from_address holds the bare address of the same
  // field.
  EXPECT_EQ(headers.from, "Иван Петров <ivan@example.test>");
  EXPECT_EQ(headers.from_address, "ivan@example.test");
  // The group's members are listed one by one next to the plain address, and the name "Group" is
  // dropped.
  EXPECT_EQ(headers.to, (std::vector<std::string>{"b@example.test", "c@example.test", "d@example.test"}));
  EXPECT_EQ(headers.cc, (std::vector<std::string>{"e@example.test", "F <f@example.test>"}));
  // The sender's own offset is kept, not converted to UTC: 09:05:07 -0130 stays 09:05:07 with
  // -01:30. A zero offset is written as Z, as the last check of this test shows.
  EXPECT_EQ(headers.date, "2024-10-01T09:05:07-01:30");
  EXPECT_EQ(headers.message_id, "one@x");
  // In-Reply-To names two ids here and the first one is kept. References keeps them all in order,
  // including the one on the folded continuation line, and both lose their angle brackets.
  EXPECT_EQ(headers.in_reply_to, "a@x");
  EXPECT_EQ(headers.references, (std::vector<std::string>{"r1@x", "r2@x", "r3@x"}));
  EXPECT_EQ(parse_message_headers("Date: Tue, 1 Oct 2024 09:05:07 +0000\r\n\r\n").date, "2024-10-01T09:05:07Z");
}

// Adjacent encoded words are each decoded on their own and joined without the white space between
// them: a padded base64 word ("…gg==") ends its own bytes only. Expected texts are Python's
// email.header.decode_header of the same values.
TEST(MimeHeaders, AdjacentEncodedWordsAreDecodedEachOnItsOwn) {
  struct Case {
    std::string field;  // "Subject" or "From"
    std::string value;
    std::string expected;
  };
  // The rows vary the charset, the B and Q forms and what stands between two words: a blank, or a
  // fold of CR LF and a blank. In the "plain" row the blank before ordinary text stays, because
  // only white space between two encoded words is dropped.
  const Case cases[] = {
      {"Subject", "=?utf-8?B?0J7RgtGH0ZHRgg==?= =?utf-8?B?INC30LAg0LTQtdC60LDQsdGA0Yw=?=", "Отчёт за декабрь"},
      {"Subject", "=?koi8-r?B?79Teo9Q=?=\r\n =?koi8-r?B?INrBIMTFy8HC0tg=?=", "Отчёт за декабрь"},
      // A letter split between two words, and the Q and B forms of one charset side by side.
      {"Subject", "=?utf-8?B?0J7RgtGH0Q==?= =?utf-8?B?kdGC?=", "Отчёт"},
      {"Subject", "=?utf-8?Q?=D0=9E=D1=82?= =?UTF-8?B?0YfRkdGC?=", "Отчёт"},
      {"Subject", "=?utf-8?B?0J7RgtGH0ZHRgg==?= =?koi8-r?B?INrBIMTFy8HC0tg=?= plain", "Отчёт за декабрь plain"},
      {"From", "=?utf-8?B?0JjQstCw0L0=?= =?utf-8?B?INCf0LXRgtGA0L7Qsg==?= <ivan@example.test>",
       "Иван Петров <ivan@example.test>"},
      {"From", "=?windows-1251?B?yOLg7Q==?= =?windows-1251?B?IM/l8vDu4g==?= <ivan@example.test>",
       "Иван Петров <ivan@example.test>"},
      {"From",
       "=?windows-1251?B?1MPTzyAi0ejhzcjAIOjsLtEuwC7X4O/r+w==?= =?windows-1251?B?4+jt4CI=?= <office@sibnia.test>",
       "ФГУП \"СибНИА им.С.А.Чаплыгина\" <office@sibnia.test>"},
  };
  for (const auto& c : cases) {
    const auto headers = parse_message_headers(c.field + ": " + c.value + "\r\n\r\n");
    // A row fills just one field, so the same condition that names the field also picks the result
    // to compare.
    EXPECT_EQ(c.field == "Subject" ? headers.subject : headers.from, c.expected) << c.value;
  }
  // An attachment's name written so keeps its end, the extension among it.
  const std::string split_name = "\"=?utf-8?B?0J7RgtGH0ZHRgg==?= =?utf-8?B?INC30LAg0LTQtdC60LDQsdGA0YwucGRm?=\"";
  // The same encoded name is tried in two places, the filename of Content-Disposition and the name
  // of Content-Type. Each string ends right after the "=", so that split_name completes the line.
  for (const std::string field : {"Content-Disposition: attachment; filename=",
                                  "Content-Disposition: attachment\r\n"
                                  "Content-Type: application/pdf; name="}) {
    const auto parsed = parse_full_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nt\r\n--b\r\n" + field +
            split_name + "\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--b--\r\n",
        100);
    // ASSERT stops the test here, since the next line indexes the first attachment.
    ASSERT_EQ(parsed.attachments.size(), 1u) << field;
    EXPECT_EQ(parsed.attachments[0].name, "Отчёт за декабрь.pdf") << field;
  }
}

// Forms of public test messages that GMime reads nothing of: a first line of blanks before the fields,
// a numeric zone written without its leading zero, a sender written as a name and a bare address.
// Expected: what Python's email reads of them.
TEST(MimeHeaders, LooseFormsOfPublicMessages) {
  // A line of three blanks is neither a field nor the empty line that ends a header block. The
  // fields below it must still be read, and the truly empty line further down still begins the
  // text.
  const auto blank_first = parse_full_message(
      "   \r\nFrom: Anna <anna@example.test>\r\nSubject: Пробелы\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "Текст\r\n",
      1000);
  EXPECT_EQ(blank_first.headers.subject, "Пробелы");
  EXPECT_EQ(blank_first.headers.from, "Anna <anna@example.test>");
  EXPECT_EQ(blank_first.text, "Текст");
  // Several such lines in a row, with tabs among the blanks, are passed over as well when only the
  // headers are read.
  EXPECT_EQ(parse_message_headers(" \t\r\n \r\nSubject: x\r\n\r\n").subject, "x");
  struct DateCase {
    std::string value, expected;
  };
  // A three-digit zone is read as one hour digit and two minute digits, so -600 gives -06:00 and
  // +530 gives +05:30. The last row has no weekday and no seconds; its seconds come out as 00.
  const DateCase dates[] = {
      {"Tue, 3 Dec 2024 09:30:00 -600", "2024-12-03T09:30:00-06:00"},
      {"Tue, 3 Dec 2024 09:30:00 +530", "2024-12-03T09:30:00+05:30"},
      {"3 Dec 2024 09:30 -0600", "2024-12-03T09:30:00-06:00"},
  };
  for (const auto& [value, expected] : dates) {
    EXPECT_EQ(parse_message_headers("Date: " + value + "\r\n\r\n").date, expected) << value;
  }
  struct FromCase {
    std::string value, from, address;
  };
  // The first three spellings are brought to the form of the last, which is the ordinary one and
  // must come through unchanged.
  const FromCase senders[] = {
      {"Big Bug bb@bug.com", "Big Bug <bb@bug.com>", "bb@bug.com"},
      {"\"Big Bug\" bb@bug.com", "Big Bug <bb@bug.com>", "bb@bug.com"},
      {"bb@bug.com (Big Bug)", "Big Bug <bb@bug.com>", "bb@bug.com"},
      {"Big Bug <bb@bug.com>", "Big Bug <bb@bug.com>", "bb@bug.com"},
  };
  for (const auto& [value, from, address] : senders) {
    const auto headers = parse_message_headers("From: " + value + "\r\n\r\n");
    EXPECT_EQ(headers.from, from) << value;
    EXPECT_EQ(headers.from_address, address) << value;
  }
  // Within a list the comma still ends the entry, so the loose form gains its brackets without
  // taking in the address after it.
  EXPECT_EQ(parse_message_headers("To: Big Bug bb@bug.com, a@example.test\r\n\r\n").to,
            (std::vector<std::string>{"Big Bug <bb@bug.com>", "a@example.test"}));
}

// Compares the fields one by one. A field added to MessageHeaders has to be added here too, or the
// quick reader and the library could differ in it without a test failing.
bool same_headers(const MessageHeaders& a, const MessageHeaders& b) {
  return a.subject == b.subject && a.from == b.from && a.from_address == b.from_address && a.to == b.to &&
         a.cc == b.cc && a.references == b.references && a.date == b.date && a.message_id == b.message_id &&
         a.in_reply_to == b.in_reply_to;
}

// The quick header reader takes the plain forms and gives what the MIME library gives for them; every
// other form is left to the library.
TEST(MimeHeaders, QuickReaderMatchesTheMimeLibrary) {
  struct Case {
    std::string block;
    bool quick;  // whether the quick reader takes it
  };
  // The rows marked true include repeated fields, field names in mixed case, an empty Subject and
  // a block without fields. Dates are judged by whether the day exists: 31 Feb is left to the
  // library, but "Mon" for 1 Oct 2024, a Tuesday, is taken, so the weekday is not compared with
  // the date.
  const Case cases[] = {
      {"From: Sender 5 <s5@example.test>\r\nTo: anna@example.test\r\nSubject: Письмо номер 5\r\n"
       "Date: Tue, 1 Oct 2024 09:05:07 +0300\r\nMessage-ID: <m5@example.test>\r\n\r\n",
       true},
      {"Subject: Re: отчёт за квартал\r\nFrom: Анна Иванова <anna.i+work@mail.example.ru>\r\n"
       "To: a@example.test, Boris B <b@example.test>\r\nCc: c@example.test\r\ncc: D <d@example.test>\r\n"
       "In-Reply-To: <x1@example.test>\r\nReferences: <x0@example.test> <x1@example.test>\r\n"
       "Date: 29 Feb 2024 23:59:59 -0000\r\n\r\n",
       true},
      {"SUBJECT: first\r\nsubject: second one\r\nFROM: a@b.c\r\nFrom: x_y@example.test\r\n"
       "Date: Sun, 31 Dec 2023 00:00:00 +1245\r\n\r\n",
       true},
      {"Subject:\r\nTo: a@example.test\r\n\r\n", true},
      {"\r\n", true},
      // Left to the library: encoded words, quotes, comments, groups, folding, odd dates and ids.
      {"Subject: =?utf-8?B?0LLRgtC+0YDQsNGP?=\r\n\r\n", false},
      {"Subject: two  blanks\r\n\r\n", false},
      {"From: \"Иван Петров\" <ivan@example.test>\r\n\r\n", false},
      {"From: ivan@example.test (Иван)\r\n\r\n", false},
      {"To: Group: c@example.test, d@example.test;\r\n\r\n", false},
      {"To: a@example.test,\r\n b@example.test\r\n\r\n", false},
      {"To: a@example.test, <>\r\n\r\n", false},
      {"To: <a@example.test>\r\n\r\n", false},
      {"Date: Tue, 1 Oct 2024 09:05 +0300\r\n\r\n", false},
      {"Date: Tue, 31 Feb 2023 09:05:07 +0300\r\n\r\n", false},
      {"Date: Tue, 1 Oct 2024 09:05:07 GMT\r\n\r\n", false},
      {"Date: Mon, 1 Oct 2024 09:05:07 +0300\r\n\r\n", true},
      {"Message-ID: <abc>\r\n\r\n", false},
      {"Message-ID: abc@example.test\r\n\r\n", false},
      {"Subject: tab\there\r\n\r\n", false},
      {"Subject: \xD0\xBF\xFF\r\n\r\n", false},
      {"Subject: lone\nline\r\n\r\n", false},
  };
  for (const auto& [block, quick] : cases) {
    const auto read = quick_message_headers(block);
    // Both directions count: a plain form that is refused fails the test just like an odd form
    // that is taken.
    EXPECT_EQ(read.has_value(), quick) << block;
    if (read) {
      EXPECT_TRUE(same_headers(*read, mime_message_headers(block))) << block;
    }
    // The public entry point must agree with the library on each row, whichever of the two readers
    // served it.
    EXPECT_TRUE(same_headers(parse_message_headers(block), mime_message_headers(block))) << block;
  }
}

// Snippets that are UTF-8 already skip the MIME library and come out the same.
TEST(MimeText, QuickSnippetsMatchTheMimeLibrary) {
  std::string long_cyrillic;
  // 700 letters of two bytes make 1400 bytes. The row that keeps the first 1023 of them holds 511
  // whole letters and the lead byte of the next.
  for (int i = 0; i < 700; ++i) long_cyrillic += "ж";
  struct Case {
    std::string bytes;
    std::optional<std::string> charset, encoding;
    bool quick;
  };
  // An incomplete letter at the very end is accepted, as a fetch of the first bytes may cut there.
  // A lead byte followed by another lead byte is broken text and goes to the library, as do a byte
  // above ASCII under us-ascii, a NUL byte and encodings that need decoding.
  const Case cases[] = {
      {"Короткий текст письма для проверки выжимки номер 5.\r\n", std::nullopt, std::nullopt, true},
      {"  line one \r\n\r\n\r\n\r\nline\ttwo\r\n", std::string("UTF-8"), std::string("8bit"), true},
      {"plain ascii", std::string("us-ascii"), std::string("7bit"), true},
      {long_cyrillic, std::string("utf-8"), std::nullopt, true},
      {long_cyrillic.substr(0, 1023), std::string("utf-8"), std::nullopt, true},  // cut inside a letter
      {"\xD0\xBF \xD1", std::string("utf8"), std::nullopt, true},  // cut inside a letter, under the limit
      {"\xD0\xBF\xD1\xD1", std::string("utf8"), std::nullopt, false},
      {"caf\xC3\xA9", std::string("us-ascii"), std::nullopt, false},
      {"0J/RgNC40LLQtdGC", std::nullopt, std::string("base64"), false},
      {"=D0=BF", std::string("utf-8"), std::string("quoted-printable"), false},
      {"\xCF\xF0\xE8", std::string("windows-1251"), std::nullopt, false},
      {std::string("a\0b", 3), std::string("utf-8"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The quick function takes a plain charset, so a missing one is passed as utf-8; a missing
    // encoding stays missing.
    EXPECT_EQ(quick_snippet_text(c.bytes, c.charset.value_or("utf-8"), c.encoding).has_value(), c.quick) << c.bytes;
    // Each row is compared at two limits: 5 cuts a longer text, while 200 lets the short rows
    // through whole. The result must not depend on which path was taken.
    EXPECT_EQ(decode_snippet(c.bytes, c.charset, c.encoding, 5), mime_snippet(c.bytes, c.charset, c.encoding, 5))
        << c.bytes;
    EXPECT_EQ(decode_snippet(c.bytes, c.charset, c.encoding, 200), mime_snippet(c.bytes, c.charset, c.encoding, 200))
        << c.bytes;
  }
}

TEST(MimeText, CleanTextAndSnippets) {
  // Five line ends in a row shrink to three, which leaves two empty lines at most. CR LF becomes
  // LF, and the blanks and the line end after "b" go.
  EXPECT_EQ(clean_text("a\r\n\r\n\r\n\r\n\r\nb  \r\n"), "a\n\n\nb");
  std::string words;
  for (int i = 0; i < 250; ++i) words += "слово ";
  const std::string snippet = decode_snippet(words, std::nullopt, std::nullopt, 200);
  // 250 words of six characters make 1500, far over the limit. The result holds the 200 characters
  // allowed and the ellipsis, which is not counted in the limit.
  EXPECT_EQ(base::utf8_count(snippet), 201u);
  EXPECT_TRUE(snippet.ends_with("…"));
  // A text of exactly 200 characters is not cut, so it gets no ellipsis.
  EXPECT_EQ(decode_snippet(std::string(200, 'x'), std::nullopt, std::nullopt, 200), std::string(200, 'x'));
  EXPECT_EQ(decode_snippet("\xCF\xF0\xE8\xE2\xE5\xF2", std::string("windows-1251"), std::nullopt, 200), "Привет");
  EXPECT_EQ(decode_snippet("0J/RgNC40LLQtdGC", std::nullopt, std::string("base64"), 200), "Привет");
  EXPECT_EQ(decode_snippet("\xF0\xD2\xC9\xD7\xC5\xD4", std::string("KOI8-R"), std::nullopt, 200), "Привет");
}

// Builds a mixed message with one text part. The caller's string is placed straight between that
// part and the closing delimiter, so each part in it must begin with its own "--b" line and end
// with CR LF. An empty string gives a message without attachments.
std::string multipart(const std::string& attachments) {
  return "From: a@example.test\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nТекст\r\n" +
         attachments + "--b--\r\n";
}

TEST(MimeAttachments, NumberingNamesAndExtraction) {
  const std::string message = multipart(
      "--b\r\nContent-Type: image/png\r\nContent-Disposition: attachment\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\niVBORw==\r\n"
      "--b\r\nContent-Type: Image/PNG; name=\"..\\\\..\\\\evil?.exe\"\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\niVBORw==\r\n"
      "--b\r\nContent-Type: application/zip\r\nContent-Disposition: attachment; "
      "filename*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.zip\r\n\r\nzz\r\n"
      "--b\r\nContent-Type: image/gif; name=\"inline.gif\"\r\nContent-Disposition: inline\r\n\r\nGIF\r\n");
  // Four parts follow the text but three are listed: the picture marked inline is not an
  // attachment, although it has a name. A part without any Content-Disposition, the second one,
  // does count.
  const auto parsed = parse_full_message(message, 200'000);
  EXPECT_EQ(parsed.text, "Текст");
  ASSERT_EQ(parsed.attachments.size(), 3u);
  // A part without a name gets one from its number and its type: number 1 and image/png give the
  // ending "-1.png".
  EXPECT_EQ(parsed.attachments[0].name, "вложение-1.png");
  // The size is that of the decoded content: eight base64 characters, two of them padding, give 4
  // bytes.
  EXPECT_EQ(parsed.attachments[0].size, 4u);
  // The leading dots go, and each backslash and the question mark become an underscore, so no path
  // separator is left in the name.
  EXPECT_EQ(parsed.attachments[1].name, "_.._evil_.exe");
  EXPECT_EQ(parsed.attachments[1].mime, "image/png");
  EXPECT_EQ(parsed.attachments[2].name, "отчёт.zip");
  // Numbers start at 1 and follow the order of the listed attachments, so 2 is the element at
  // index 1 above. 0 and 4 lie outside the range and get the same error, while a message without
  // attachments has an error of its own.
  auto second = extract_attachment(message, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, std::string("\x89PNG", 4));
  EXPECT_EQ(extract_attachment(message, 0).error(), "В письме 3 вложений; index — номер от 1 до 3");
  EXPECT_EQ(extract_attachment(message, 4).error(), "В письме 3 вложений; index — номер от 1 до 3");
  EXPECT_EQ(extract_attachment(multipart(""), 1).error(), "В письме нет вложений");
}

// Uuencoded lines as mail software leaves them: written with blanks for zero bits, the trailing ones stripped.
std::string uuencoded_without_trailing_blanks(std::string_view data) {
  std::string out = "begin 644 data.bin\r\n";
  // Six bits become one printable character from 0x20 to 0x5F, so a zero is a blank. The mask also
  // drops the higher bits that the shifts below leave in the value.
  const auto sextet = [](unsigned value) { return static_cast<char>(0x20 + (value & 0x3F)); };
  for (std::size_t at = 0; at < data.size(); at += 45) {
    const std::string_view chunk = data.substr(at, 45);
    // A line opens with its byte count in the same coding: a full line of 45 bytes starts with
    // 0x20 + 45 = 0x4D, the letter M. This count is what lets a reader restore the blanks that are
    // stripped later.
    std::string line(1, static_cast<char>(0x20 + chunk.size()));
    for (std::size_t i = 0; i < chunk.size(); i += 3) {
      // The last group of a line may have fewer than three bytes; the places past the end count as
      // zero.
      const auto byte = [&](std::size_t k) { return k < chunk.size() ? static_cast<unsigned char>(chunk[k]) : 0u; };
      const unsigned a = byte(i), b = byte(i + 1), c = byte(i + 2);
      line += {sextet(a >> 2), sextet((a << 4) | (b >> 4)), sextet((b << 2) | (c >> 6)), sextet(c)};
    }
    while (line.size() > 1 && line.back() == ' ') line.pop_back();
    // The stripping stops at the length character, so a line of zeros still says how long it was:
    // five zero bytes end up as the single character "%" (0x20 + 5).
    out += line + "\r\n";
  }
  // The backquote is the zero-length line that closes the data; it stands for 0 like a blank but
  // is not lost when blanks are stripped.
  return out + "`\r\nend\r\n";
}

// Content GMime alone decodes short: base64 cut short without its padding, and uuencoded lines that lost
// their trailing blanks. The saved bytes, the listed size and the text are the whole content (Python's
// base64 and binascii.a2b_uu read these forms so).
TEST(MimeAttachments, ContentWithoutPaddingIsReadWhole) {
  // 900 bytes fill 20 lines of 45. In each line the last seven bytes, 38 to 44, stay zero; 39 to
  // 44 are two whole groups, so at least eight blanks are stripped from the end of the encoded
  // line.
  std::string zeros_at_line_ends(900, '\0');
  for (std::size_t i = 0; i < zeros_at_line_ends.size(); ++i) {
    // The value runs from 1 to 250 and is never zero, so the zeros stand only at the line ends.
    if (i % 45 < 38) zeros_at_line_ends[i] = static_cast<char>(1 + i * 7 % 250);
  }
  struct Case {
    std::string encoding, body, expected;
  };
  // Without padding the last characters still carry whole bytes: six characters give 3 + 1 = 4
  // bytes, seven give 3 + 2 = 5. The row with one of its two "=" missing gives 4, and the properly
  // padded row shows that the ordinary form is unaffected.
  const Case cases[] = {
      {"base64", "AAAAAA\r\n", std::string(4, '\0')},
      {"base64", "SGVs\r\nbG8\r\n", "Hello"},
      {"base64", "SGVsbA=\r\n", "Hell"},
      {"base64", "SGVsbG8=\r\n", "Hello"},
      {"x-uuencode", uuencoded_without_trailing_blanks(zeros_at_line_ends), zeros_at_line_ends},
      {"x-uuencode", uuencoded_without_trailing_blanks(std::string(5, '\0')), std::string(5, '\0')},
  };
  for (const auto& c : cases) {
    const std::string message = multipart(
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=d.bin\r\n"
        "Content-Transfer-Encoding: " +
        c.encoding + "\r\n\r\n" + c.body);
    auto extracted = extract_attachment(message, 1);
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_EQ(extracted->data, c.expected) << c.body;
    const auto parsed = parse_full_message(message, 200'000);
    ASSERT_EQ(parsed.attachments.size(), 1u);
    // The listed size and the extracted bytes are obtained by two separate calls, so each is held
    // against the expected content.
    EXPECT_EQ(parsed.attachments[0].size, c.expected.size()) << c.body;
  }
  // The same cut base64 as the body of the message, and below as a snippet without even a line
  // end: the last character of the text must not be lost.
  const auto text = parse_full_message(
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n0J/RgNC40LLQtdGCIQ\r\n",
      100);
  EXPECT_EQ(text.text, "Привет!");
  EXPECT_EQ(decode_snippet("0J/RgNC40LLQtdGCIQ", std::nullopt, std::string("base64"), 200), "Привет!");
}

TEST(MimeAttachments, SizeLimitIsFiftyMebibytes) {
  // The limit itself is still allowed; one byte more is refused. The limit applies to the decoded
  // content, as the base64 text built from it is about a third longer.
  for (std::uint64_t size : {kAttachmentLimitBytes, kAttachmentLimitBytes + 1}) {
    const std::string encoded = base::base64_encode(std::string(size, 'x'));
    std::string lines;
    for (std::size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";
    const std::string message = multipart(
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        lines);
    auto extracted = extract_attachment(message, 1);
    if (size == kAttachmentLimitBytes) {
      ASSERT_TRUE(extracted) << extracted.error();
      EXPECT_EQ(extracted->data.size(), size);
    } else {
      // The size in brackets is rounded, so one byte over the limit still reads as 50 МБ.
      EXPECT_EQ(extracted.error(), "Вложение больше 50 МБ (50 МБ): скачайте его в веб-почте");
    }
  }
}

TEST(MimeText, LongTextIsCutByCharactersAndHtmlOnlyBecomesText) {
  // One character over the limit is enough to set truncated. The text is ASCII, so its size in
  // bytes is also its length in characters.
  const std::string text(200'001, 'a');
  const auto parsed = parse_full_message("Content-Type: text/plain\r\n\r\n" + text, 200'000);
  EXPECT_EQ(parsed.text.size(), 200'000u);
  EXPECT_TRUE(parsed.truncated);
  const auto html = parse_full_message(
      "Content-Type: text/html; charset=utf-8\r\n\r\n<html><style>p{}</style><p>Привет&nbsp;&amp;<br>мир</p></html>",
      100);
  // What stands inside the style element is not text and disappears, and the br becomes a line
  // end.
  EXPECT_EQ(html.text, "Привет &\nмир");
}

// Named and numeric references of an HTML-only message become their characters (expected: Python's
// html.unescape of the same text).
TEST(MimeText, HtmlEntitiesBecomeTheirCharacters) {
  // Besides named references in both letter cases, the text has a hexadecimal and a decimal one,
  // which become A and B. A name that is not known stays as it was written.
  const auto html = parse_full_message(
      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Fr&ouml;sche &copy; 2024 &mdash; &AMP; &#x41;&#66; &Ouml;"
      "&eacute;&laquo;&raquo;&hellip; &unknown;</p>",
      1000);
  EXPECT_EQ(html.text, "Frösche © 2024 — & AB Öé«»… &unknown;");
}

// Cleaning stops early once the cut is settled: its cut and its "longer" verdict must be those of
// cleaning the whole text, whatever lies at the stop (blank runs, white space, bad bytes, lone CRs).
TEST(MimeText, CleaningWithAStopCutsLikeCleaningEverything) {
  const std::string texts[] = {
      "  \r\n\r\n  первая строка  \r\nвторая\r\n\r\n\r\n\r\nтретья\r\n   \r\nчетвёртая",
      "\n\n\n\t\n\u00a0 ab\rcd\r\ref \xff\xfe gh\r\n\r\nij\n",
      "abc\n\n\n\nd \n e\n\n     \n\n\n\nf\r",
      "   \n\n   ",
  };
  for (const auto& text : texts) {
    const std::string whole = clean_text(text);
    // The stops run from 0 to two characters past the cleaned length, so that a stop exactly at
    // the end and stops beyond it are tried too.
    for (std::size_t stop = 0; stop <= base::utf8_count(whole) + 2; ++stop) {
      const std::string stopped = clean_text(text, stop);
      // With a stop, clean_text may return more than was asked for, so the first characters are
      // compared and not the whole strings. A caller cuts the result itself and learns from the
      // extra length that the text went on, which is what the next check compares.
      EXPECT_EQ(base::utf8_prefix(stopped, stop), base::utf8_prefix(whole, stop)) << text << " / " << stop;
      EXPECT_EQ(base::utf8_count(stopped) > stop, base::utf8_count(whole) > stop) << text << " / " << stop;
    }
  }
  // The read path: a long UTF-8 text cut by characters, the same as with the text declared without a charset.
  std::string lines;
  // A cleaned line has seven characters, its number and a line end. With 138,890 digits over all
  // the lines this makes about 378,900 characters, well past the cut at 200,000.
  for (int i = 0; i < 30'000; ++i) lines += "Строка " + std::to_string(i) + "  \r\n";
  const auto declared = parse_full_message("Content-Type: text/plain; charset=UTF-8\r\n\r\n" + lines, 200'000);
  const auto plain = parse_full_message("Content-Type: text/plain\r\n\r\n" + lines, 200'000);
  EXPECT_TRUE(declared.truncated);
  EXPECT_EQ(base::utf8_count(declared.text), 200'000u);
  EXPECT_EQ(declared.text, plain.text);
  EXPECT_EQ(declared.text, base::utf8_prefix(clean_text(lines), 200'000));
}

// The size listed for an attachment is the length of what extraction gives, however its base64 is written.
TEST(MimeAttachments, ListedSizeIsTheExtractedLength) {
  // Padding stands at the end, in the middle, in front and in excess, next to blanks, foreign
  // characters and an empty body. No lengths are written down, because the rule under test is only
  // that the two numbers agree.
  const std::string bodies[] = {
      "",           "QUJD",         "QUI=",         "QQ==",  "QUJD\r\nREVG\r\nRw==\r\n",
      "QUJ D",      "QU=JD",        "QUJDRA",       "QQ===", "QUJD!REVG",
      "QUJDREVG\n", "QQ==\r\nQUI=", "QUJ\r\nD\r\n", "=QUJD", "QQ=AQUJD",
      "Q=QUJDRA",   "QUJDR=E=",
  };
  for (const auto& body : bodies) {
    const std::string message = multipart(
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=a.bin\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        body + "\r\n");
    const auto parsed = parse_full_message(message, 200'000);
    ASSERT_EQ(parsed.attachments.size(), 1u) << body;
    const auto extracted = extract_attachment(message, 1);
    // Extraction has to succeed for badly formed base64 as well, the empty body included.
    ASSERT_TRUE(extracted.has_value()) << body;
    EXPECT_EQ(parsed.attachments[0].size, extracted->data.size()) << body;
  }
}

// Lines of text with bad UTF-8 are repaired (U+FFFD), good ones pass unchanged: the edges of every
// sequence length, overlong forms, surrogates and what lies past U+10FFFF.
TEST(MimeText, BadUtf8IsRepairedAndGoodUtf8Kept) {
  // The first two rows are the lowest and highest edge of two-byte letters, then come the
  // neighbours of the surrogates and U+10FFFF. The last string is split in two because the letters
  // a to f would otherwise be read as more digits of the hex escape.
  const std::string good[] = {"a\xC2\x80z",
                              "\xDF\xBF",
                              "\xE0\xA0\x80",
                              "\xED\x9F\xBF",
                              "\xEE\x80\x80",
                              "\xEF\xBF\xBF",
                              "\xF0\x90\x80\x80",
                              "\xF4\x8F\xBF\xBF",
                              "Привет, 😀 мир",
                              "abcdefgh\xD0\x96"
                              "abcdefgh"};
  for (const auto& text : good) {
    EXPECT_EQ(clean_text(text), text) << text;
    // A stop of 1 does not shorten these texts: short ones come back whole, so the stop is a hint
    // for ending the work early and not a cut.
    EXPECT_EQ(clean_text(text, 1), text) << text;
  }
  // In order: overlong two- and three-byte forms, a surrogate, an overlong four-byte form, values
  // past U+10FFFF, a continuation byte alone, and letters broken off at the end of the text.
  const std::string bad[] = {"\xC0\x80",         "\xC1\xBF",         "\xE0\x9F\xBF",     "\xED\xA0\x80",
                             "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\x80",
                             "ab\xD0",           "\xE2\x82",         "\xF0\x9F\x98",     "abcdefgh\xFF"};
  for (const auto& text : bad) {
    for (const std::string& cleaned : {clean_text(text), clean_text(text, 1)}) {
      EXPECT_TRUE(base::is_valid_utf8(cleaned)) << text;
      // At least one replacement character must appear; how many stand for a broken sequence is
      // left open.
      EXPECT_NE(cleaned.find("\xEF\xBF\xBD"), std::string::npos) << text;
    }
  }
}

// Bytes that arrive piece by piece: the message's bytes are copied into place only as they "arrive",
// and the place holds other bytes before, so that reading ahead of what arrived changes the result.
class PiecewiseBytes final : public ArrivingBytes {
 public:
  // Only a view of the message is kept, so the message must outlive this object. The place has its
  // full size from the start, filled with "#". Without fail_at the largest size_t value is used,
  // which never limits a piece.
  PiecewiseBytes(std::string_view message, std::size_t piece, std::size_t fail_at = std::string::npos)
      : message_(message), place_(message.size(), '#'), piece_(piece), fail_at_(fail_at) {}
  // The place is never resized, so this pointer stays the same while bytes arrive. size() tells
  // the full length at once; only the first received() bytes are real.
  [[nodiscard]] const char* data() const override { return place_.data(); }
  [[nodiscard]] std::size_t size() const override { return place_.size(); }
  [[nodiscard]] std::size_t received() const override { return received_; }
  bool receive_more() override {
    // The nearest of three ends wins: one piece further, the end of the message, or the point of
    // failure. With 10 bytes, pieces of 4 and a failure at 5, the calls bring 4 bytes, then 1,
    // then return false.
    const std::size_t end = std::min({received_ + piece_, message_.size(), fail_at_});
    // A finished message and a broken one both answer false; the reader tells them apart by
    // comparing received() with size().
    if (end == received_) return false;
    std::copy(message_.begin() + static_cast<std::ptrdiff_t>(received_),
              message_.begin() + static_cast<std::ptrdiff_t>(end),
              place_.begin() + static_cast<std::ptrdiff_t>(received_));
    received_ = end;
    // Only calls that brought bytes are counted.
    ++receives_;
    return true;
  }
  [[nodiscard]] std::size_t receives() const { return receives_; }

 private:
  std::string_view message_;
  std::string place_;
  std::size_t piece_;
  std::size_t fail_at_;
  std::size_t received_ = 0;
  std::size_t receives_ = 0;
};

TEST(MimeParse, AMessageReadAsItArrivesParsesLikeTheWholeBytes) {
  std::string long_text;
  // After cleaning these lines make about 73,900 characters, more than the limit of 50,000 used
  // below, so truncated is also compared where it is true.
  for (int i = 0; i < 3000; ++i) long_text += "Строка текста номер " + std::to_string(i) + "  \r\n";
  // Base64 over several of the blocks counted while bytes arrive: well formed with padding, and with a
  // stray "=" or a blank far inside, which only the decoder itself measures.
  auto base64_lines = [](std::size_t size) {
    std::string lines;
    const std::string encoded = base::base64_encode(std::string(size, '\x7f'));
    // Lines have 76 characters and CR LF, 78 bytes in all; the positions changed further down are
    // counted in this text.
    for (std::size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";
    return lines;
  };
  auto attachment = [](const std::string& name, const std::string& body) {
    return "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=" + name +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body;
  };
  // 90,000 bytes divide by three, so this base64 has no padding of its own and the "=" put in next
  // is the only one. Offsets 70,000 and 50,000 fall on letters inside a line (34 and 2 bytes into
  // it), not on a line end.
  std::string stray_equals = base64_lines(90'000), stray_blank = stray_equals;
  stray_equals[70'000] = '=';
  stray_blank[50'000] = ' ';
  // 90,001 bytes leave one over after the groups of three, so the encoding ends in two "=", which
  // are then removed.
  std::string unpadded = base64_lines(90'001);
  std::erase(unpadded, '=');
  // The order of the parts matters: unpadded.bin is the fifth attachment, which a check after the
  // loop looks up at index 4.
  const std::string messages[] = {
      multipart(attachment("data.bin", base64_lines(90'001)) + attachment("small.bin", "QQ==\r\n") +
                attachment("equals.bin", stray_equals) + attachment("blank.bin", stray_blank) +
                attachment("unpadded.bin", unpadded) +
                "--b\r\nContent-Type: message/rfc822\r\n\r\nFrom: x@example.test\r\nSubject: inner\r\n\r\nbody\r\n"),
      "From: =?utf-8?B?0JjQstCw0L0=?= <ivan@example.test>\r\nTo: a@example.test, b@example.test\r\nSubject: long\r\n"
      "Date: Tue, 1 Oct 2024 09:05:07 +0300\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
          long_text,
      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Привет</p><p>" + std::string(20'000, 'x') + "</p>",
      "not a message at all",
      " \r\nSubject: blank first line\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n",
  };
  for (const auto& message : messages) {
    const ParsedMessage whole = parse_full_message(message, 50'000);
    // From a single byte at a time, which stops once inside each delimiter and letter, to the
    // whole message in one piece.
    for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{4096}, message.size()}) {
      PiecewiseBytes arriving(message, piece);
      const ParsedMessage streamed = parse_full_message(arriving, 50'000);
      const std::string where = message.substr(0, 40) + " / " + std::to_string(piece);
      // The parser must ask for bytes up to the end, even when the text limit was reached long
      // before.
      EXPECT_EQ(arriving.received(), message.size()) << where;
      EXPECT_EQ(streamed.text, whole.text) << where;
      EXPECT_EQ(streamed.truncated, whole.truncated) << where;
      EXPECT_EQ(streamed.headers.subject, whole.headers.subject) << where;
      EXPECT_EQ(streamed.headers.from, whole.headers.from) << where;
      EXPECT_EQ(streamed.headers.to, whole.headers.to) << where;
      EXPECT_EQ(streamed.headers.date, whole.headers.date) << where;
      ASSERT_EQ(streamed.attachments.size(), whole.attachments.size()) << where;
      for (std::size_t i = 0; i < whole.attachments.size(); ++i) {
        EXPECT_EQ(streamed.attachments[i].name, whole.attachments[i].name) << where;
        EXPECT_EQ(streamed.attachments[i].mime, whole.attachments[i].mime) << where;
        EXPECT_EQ(streamed.attachments[i].size, whole.attachments[i].size) << where;
      }
    }
  }
  // The loop only shows that both ways agree; this fixes the actual length, which must be whole
  // without the padding.
  EXPECT_EQ(parse_full_message(messages[0], 50'000).attachments[4].size, 90'001u);
  EXPECT_EQ(parse_full_message(messages[4], 50'000).headers.subject, "blank first line");
  // The pieces are read as the parser reaches them, not all before it starts.
  PiecewiseBytes arriving(messages[0], 4096);
  (void)parse_full_message(arriving, 50'000);
  // The four long attachments alone take over 480,000 bytes, so pieces of 4096 mean more than a
  // hundred calls.
  EXPECT_GT(arriving.receives(), 10u);
  // Bytes that stop coming before the end give the empty result; nothing past them is read.
  PiecewiseBytes cut(messages[0], 4096, messages[0].size() / 2);
  // Half of the message has arrived, with the text part complete in it, yet nothing of it is given
  // out: a message that was cut is not passed off as a whole one.
  const ParsedMessage partial = parse_full_message(cut, 50'000);
  EXPECT_EQ(cut.received(), messages[0].size() / 2);
  EXPECT_TRUE(partial.text.empty());
  EXPECT_TRUE(partial.attachments.empty());
}

TEST(MimeNames, SafeFileNames) {
  // Once the blanks and dots at the ends are gone nothing is left, so the stock name is used.
  EXPECT_EQ(safe_file_name("  ...  "), "вложение");
  EXPECT_EQ(safe_file_name("a:b?c"), "a_b_c");
  EXPECT_EQ(base::utf8_count(safe_file_name(std::string(130, 'n'))), 120u);
}

TEST(MimeNames, DirectionMarksGoAndALongNameKeepsItsExtension) {
  const std::string long_stem(200, 'n');
  // A long name is cut in its stem to make room for the extension: 116 + 4 characters for ".pdf",
  // and 6 + 109 + 5 for the name with ".xlsx". In the last row the 200 characters after the dot
  // are no extension, so 2 + 118 remain.
  const std::pair<std::string, std::string> cases[] = {
      // U+202E turns "photo\u202Egpj.exe" into what reads as "photoexe.jpg".
      {"photo\u202Egpj.exe", "photogpj.exe"},
      {"\u202Aa\u202Bb\u202Cc\u202Dd\u2066e\u2067f\u2068g\u2069.pdf", "abcdefg.pdf"},
      {long_stem + ".pdf", std::string(116, 'n') + ".pdf"},
      {"Отчёт " + long_stem + ".xlsx", "Отчёт " + std::string(109, 'n') + ".xlsx"},
      // Without an extension, or with one too long to be one, the name is cut at its end.
      {long_stem, std::string(120, 'n')},
      {"a." + long_stem, "a." + std::string(118, 'n')},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(safe_file_name(name), safe) << name;
    // The limit counts characters, not bytes; the Cyrillic name is longer in bytes.
    EXPECT_LE(base::utf8_count(safe_file_name(name)), 120u);
  }
}

// The blanks around the subject and the CR LF in the body are deliberate: the tests that read a
// built message back expect a trimmed subject and plain line ends.
ComposeArgs compose(std::vector<std::string> to) {
  ComposeArgs args;
  args.sender = "anna@example.test";
  args.recipients = std::move(to);
  args.subject = "  Тема  ";
  args.body = "Строка 1\r\nСтрока 2";
  return args;
}

TEST(MimeBuild, HeadersEnvelopeAndNoBcc) {
  ComposeArgs args = compose({"\"Иван\" <ivan@example.test>"});
  args.cc = {"cc@example.test"};
  args.bcc = {"hidden@example.test"};
  args.in_reply_to = "  id1@x  ";
  args.references = {"r1@x", "id1@x"};
  auto built = build_mime_message(args);
  ASSERT_TRUE(built) << built.error();
  const std::string& bytes = built->bytes;
  // A hidden recipient appears in the envelope checked below but nowhere in the bytes, which every
  // recipient gets to see.
  EXPECT_EQ(bytes.find("hidden@"), std::string::npos);
  EXPECT_EQ(bytes.find("Message-ID"), std::string::npos);
  // The id was given with blanks around it and without brackets; it is trimmed and bracketed, and
  // so are the ids in References.
  EXPECT_NE(bytes.find("In-Reply-To: <id1@x>\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("References: <r1@x> <id1@x>\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  // A field that is missing before Date gives npos, the largest value, and fails the sorted check,
  // so this covers presence as well as order.
  const auto order = {bytes.find("From:"),    bytes.find("To:"),          bytes.find("Cc:"),
                      bytes.find("Subject:"), bytes.find("In-Reply-To:"), bytes.find("MIME-Version:"),
                      bytes.find("Date:")};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(built->envelope.from, "anna@example.test");
  // The envelope holds bare addresses without names, in the order recipients, cc, bcc.
  EXPECT_EQ(built->envelope.to,
            (std::vector<std::string>{"ivan@example.test", "cc@example.test", "hidden@example.test"}));
  const auto reread = parse_full_message(bytes, 1000);
  EXPECT_EQ(reread.headers.subject, "Тема");
  EXPECT_EQ(reread.headers.to, (std::vector<std::string>{"Иван <ivan@example.test>"}));
  EXPECT_EQ(reread.text, "Строка 1\nСтрока 2");
}

TEST(MimeBuild, HeaderValuesCannotInjectHeaders) {
  // A line break is placed in each kind of value that ends up in a header: a display name, the
  // subject, a message id and a hidden recipient's name. The message is still built, but none of
  // them may begin a new header line.
  ComposeArgs args = compose({"Evil\r\nBcc: x@evil.test <ivan@example.test>"});
  args.subject = "Hi\r\nBcc: y@evil.test";
  args.in_reply_to = "a@x>\r\nBcc: z@evil.test";
  args.bcc = {"Name\r\nX-Injected: 1 <b@example.test>"};
  auto built = build_mime_message(args);
  ASSERT_TRUE(built) << built.error();
  const std::string stored = draft_storage_bytes(built->bytes, args.bcc);
  // The sent form and the draft form are both checked, because the draft adds the bcc names that
  // the sent form leaves out.
  for (const std::string& bytes : {built->bytes, stored}) {
    const auto headers_end = bytes.find("\r\n\r\n");
    const std::string head = bytes.substr(0, headers_end);
    // The search includes the line break, so "Bcc:" may remain as plain text within a value. The
    // draft's own Bcc line does not match either, being the very first line with no break before
    // it.
    EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos) << head;
  }
  // CR and LF each become one blank, hence the two blanks after "Name".
  EXPECT_TRUE(stored.starts_with("Bcc: Name  X-Injected: 1 <b@example.test>\r\n"));
}

TEST(MimeAddresses, ListsAreCutIntoSingleAddresses) {
  // Commas and semicolons both separate, except inside quotes, comments and angle brackets; an
  // escaped quote does not end the quoted part. Empty entries are dropped. An empty group is an
  // entry of its own and keeps its ":" and ";", so that its semicolon is not taken for a
  // separator.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"hidden@evil.test, Boss <boss@example.test>", {"hidden@evil.test", "Boss <boss@example.test>"}},
      {" a@example.test ; b@example.test;", {"a@example.test", "b@example.test"}},
      {"\"Иванов, Иван\" <ivan@example.test>", {"\"Иванов, Иван\" <ivan@example.test>"}},
      {"\"a \\\" , b\" <q@example.test>, c@example.test", {"\"a \\\" , b\" <q@example.test>", "c@example.test"}},
      {"Ivan (отдел, продажи) <ivan@example.test>", {"Ivan (отдел, продажи) <ivan@example.test>"}},
      {"<odd,name@example.test>", {"<odd,name@example.test>"}},
      {" , ;", {}},
      {"undisclosed-recipients:;", {"undisclosed-recipients:;"}},
      {"a@example.test; Скрытые : ; b@example.test", {"a@example.test", "Скрытые : ;", "b@example.test"}},
  };
  for (const auto& [text, entries] : cases) EXPECT_EQ(split_address_list(text), entries) << text;

  // A text that names two recipients is no single address, whatever its angle brackets say.
  EXPECT_EQ(check_mail_address("hidden@evil.test, Boss <boss@example.test>").error(),
            "Адрес «hidden@evil.test, Boss <boss@example.test>» не похож на почтовый");
  // The comma inside quotes belongs to the name, so this is one address, and the name comes back
  // without its quotes.
  EXPECT_EQ(check_mail_address("\"Boss, Big\" <boss@example.test>")->name, "Boss, Big");
  ComposeArgs args = compose({"ivan@example.test"});
  args.bcc = {"hidden@evil.test, Boss <boss@example.test>"};
  // The check holds for the bcc list too: one entry with two addresses stops the whole message
  // instead of reaching an extra recipient.
  EXPECT_FALSE(build_mime_message(args));
}

// An empty group stands in its field and reaches no one; alone it is no recipient.
TEST(MimeBuild, AnEmptyGroupIsAcceptedAndReachesNoOne) {
  ComposeArgs args = compose({"undisclosed-recipients:;"});
  args.bcc = {"boss@example.test", "Скрытые:;"};
  const auto built = build_mime_message(args);
  ASSERT_TRUE(built) << built.error();
  // The To line, its blanks aside (the writer may put one before the ";").
  const auto to_at = built->bytes.find("\r\nTo:");
  ASSERT_NE(to_at, std::string::npos) << built->bytes;
  // Takes the line without its breaks: to_at points at the CR LF before "To:", so the text starts
  // 2 further on, and its length is the distance from there to the next CR LF.
  std::string to_line = built->bytes.substr(to_at + 2, built->bytes.find("\r\n", to_at + 2) - to_at - 2);
  std::erase(to_line, ' ');
  EXPECT_EQ(to_line, "To:undisclosed-recipients:;");
  // Neither the group in recipients nor the one in bcc adds anything to the envelope; the single
  // real address is what makes the message sendable.
  EXPECT_EQ(built->envelope.to, std::vector<std::string>{"boss@example.test"});
  EXPECT_EQ(parse_message_headers(built->bytes).to, std::vector<std::string>{});
  EXPECT_EQ(build_mime_message(compose({"undisclosed-recipients:;"})).error(),
            "Нужен хотя бы один адресат в recipients");
  // An empty group needs a name, the name may not be an address, and nothing may stand between the
  // colon and the semicolon.
  for (const std::string odd : {":;", "a@b:;", "x: y;", "<a>:;"}) {
    EXPECT_FALSE(empty_group_name(odd)) << odd;
    EXPECT_FALSE(build_mime_message(compose({odd}))) << odd;
  }
}

TEST(MimeBuild, ErrorsAndAttachments) {
  EXPECT_EQ(build_mime_message(compose({})).error(), "Нужен хотя бы один адресат в recipients");
  EXPECT_EQ(build_mime_message(compose({"ivan"})).error(), "Адрес «ivan» не похож на почтовый");
  // mkdtemp writes the final name over the XXXXXX, so this has to be an array that can be changed
  // and not a pointer to a literal.
  char pattern[] = "/tmp/nivora-mime-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  const auto exact = folder / "Отчёт.PDF";
  // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
  // file before the message is built from it.
  std::ofstream(exact, std::ios::binary) << std::string(kAttachmentLimitBytes, 'p');
  const auto over = folder / "big.bin";
  std::ofstream(over, std::ios::binary) << std::string(kAttachmentLimitBytes + 1, 'b');
  ComposeArgs args = compose({"ivan@example.test"});
  args.attachments = {exact.string()};
  auto built = build_mime_message(args);
  ASSERT_TRUE(built) << built.error();
  const auto reread = parse_full_message(built->bytes, 100);
  ASSERT_EQ(reread.attachments.size(), 1u);
  EXPECT_EQ(reread.attachments[0].name, "Отчёт.PDF");
  EXPECT_EQ(reread.attachments[0].mime, "application/pdf");
  // A file of exactly the limit goes through building and reading back, so the limit is inclusive
  // on both sides. The 100 passed above limits the text only.
  EXPECT_EQ(reread.attachments[0].size, kAttachmentLimitBytes);
  args.attachments = {over.string()};
  EXPECT_EQ(build_mime_message(args).error(), "Вложение «big.bin» больше 50 МБ: столько по почте не отправить");
  args.attachments = {(folder / "missing.txt").string()};
  // Only the beginning is compared; the reason in brackets is left open.
  EXPECT_TRUE(build_mime_message(args).error().starts_with("Вложение не прочитать ("))
      << build_mime_message(args).error();
  std::filesystem::remove_all(folder);
  // The type comes from the last extension, in any letter case. An extension without a known type,
  // like gz here, and a name that merely starts with a dot get the general binary type.
  EXPECT_EQ(attachment_content_type("notes.md"), "text/plain; charset=utf-8");
  EXPECT_EQ(attachment_content_type("photo.JPEG"), "image/jpeg");
  EXPECT_EQ(attachment_content_type("archive.tar.gz"), "application/octet-stream");
  EXPECT_EQ(attachment_content_type(".bashrc"), "application/octet-stream");
}

TEST(MimeDrafts, StoredFormAndEnvelope) {
  ComposeArgs args = compose({"ivan@example.test"});
  // The same address as in recipients, in capitals. The envelope below has it once, in the
  // spelling that came first.
  args.cc = {"IVAN@example.test"};
  args.bcc = {"b1@example.test", "b2@example.test"};
  auto built = build_mime_message(args);
  ASSERT_TRUE(built);
  const std::string stored = draft_storage_bytes(built->bytes, args.bcc);
  EXPECT_TRUE(stored.starts_with("Bcc: b1@example.test, b2@example.test\r\n"));
  // Without hidden recipients the draft is the message itself, with no empty Bcc line.
  EXPECT_EQ(draft_storage_bytes(built->bytes, {}), built->bytes);
  auto envelope = draft_envelope(stored, "anna@example.test");
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->envelope.to,
            (std::vector<std::string>{"ivan@example.test", "b1@example.test", "b2@example.test"}));
  // Reading the envelope takes the Bcc line out again, so what is sent is byte for byte what was
  // built before the draft was stored.
  EXPECT_EQ(envelope->bytes, built->bytes);

  // A folded BCC line goes with its continuation; bytes that are not UTF-8 pass through unchanged.
  const std::string raw =
      "To: a@example.test\r\nBCC: x@example.test,\r\n\ty@example.test\r\nSubject: s\r\n\r\nbody \xFF\xFE\r\n";
  auto sent = draft_envelope(raw, "anna@example.test");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes, "To: a@example.test\r\nSubject: s\r\n\r\nbody \xFF\xFE\r\n");
  // A draft may be stored without recipients, but asking for its envelope is an error, as there is
  // no one to send it to.
  EXPECT_EQ(draft_envelope("Subject: s\r\n\r\nno one", "anna@example.test").error(),
            "В черновике нет адресатов: отправлять некому");
}

}  // namespace
}  // namespace nivora::mail
