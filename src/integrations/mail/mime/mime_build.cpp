// Writing mail: address checks, the composed message with its envelope, stored drafts and their envelope.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/integrations/mail/mime/gmime_support.hpp"
#include "src/integrations/mail/mime/mime.hpp"
#include "tools/paths.hpp"

namespace nivora::mail {

namespace {

// Control characters (CR and LF among them) never reach a header: they become blanks.
std::string header_safe(std::string_view text) {
  // The replacement is one byte for one, so the length stays the same: "Hi\r\nBcc: x" becomes "Hi
  // Bcc: x" and remains inside its own field. The cast matters where char is signed: UTF-8 bytes
  // from 0x80 up would compare as negative and be blanked too.
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

// A message id as it may stand between angle brackets: no blanks, brackets or control characters.
std::string id_safe(std::string_view id) {
  // Unwanted bytes are left out, not blanked, because header_line may fold at a blank and would
  // then split the id. "<a@b>" and "a@b" both give "a@b", so the caller can add exactly one pair
  // of brackets. The result may be empty; callers then skip the id.
  std::string out;
  for (char c : std::string(base::trim_unicode_space(id))) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '<' || c == '>') continue;
    out.push_back(c);
  }
  return out;
}

// CR LF, a lone CR and a lone LF each become one CR LF, so text that is already normal comes out
// unchanged. "a\r\r\nb" holds two line ends and gives "a\r\n\r\nb". The reserve of 2% extra is
// only a guess at the growth; the string still grows past it when needed.
std::string normalise_crlf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 50);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "Name: value" folded at blanks so that lines stay near 78 characters where the value allows.
std::string header_line(std::string_view name, std::string_view value) {
  // The value is cut at single blanks, and each blank comes back either as itself or as the blank
  // that starts a continuation line, so unfolding gives the same value again. The first word stays
  // beside the name, and a word that is too long for a line is left whole.
  std::string out = std::string(name) + ": ";
  std::size_t line_length = out.size();
  std::size_t pos = 0;
  bool first = true;
  // The "<=" admits one last empty word: an empty value still yields "Name: " with its line end,
  // and a blank at the end of the value is kept. The loop ends because pos becomes size + 1 after
  // the last word.
  while (pos <= value.size()) {
    auto space = value.find(' ', pos);
    if (space == std::string_view::npos) space = value.size();
    const std::string_view word = value.substr(pos, space - pos);
    if (!first) {
      // The 1 is the blank before the word. At length 70 a word of 7 makes 78 and stays on the
      // line; a word of 8 makes 79 and moves to a new line, whose length starts at 1 for its
      // leading blank.
      if (line_length + 1 + word.size() > 78) {
        out += "\r\n ";
        line_length = 1;
      } else {
        out.push_back(' ');
        ++line_length;
      }
    }
    out += word;
    line_length += word.size();
    first = false;
    pos = space + 1;
  }
  out += "\r\n";
  return out;
}

// The tables keep the names English whatever the locale, which strftime would follow. Their order
// is that of std::tm: tm_wday counts from Sunday = 0 and tm_mon from January = 0. The time is
// broken down in UTC, which is what makes the fixed "+0000" true.
std::string rfc5322_date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[128];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// The mailboxes and then the empty groups ("undisclosed-recipients:;") of one address field.
std::string mailbox_list_text(const std::vector<Mailbox>& mailboxes, const std::vector<std::string>& groups = {}) {
  // The list takes its own reference to each address added, so the Ref of every loop round may
  // release its own. The final TRUE asks GMime for the encoded form, in which names outside ASCII
  // become encoded words fit for a header.
  gmime::Ref<InternetAddressList> list(internet_address_list_new());
  for (const auto& mailbox : mailboxes) {
    // A null name makes a bare address. The temporary from header_safe lives until the whole call
    // has finished, so its c_str() stays valid for GMime.
    gmime::Ref<InternetAddress> address(internet_address_mailbox_new(
        mailbox.name ? header_safe(*mailbox.name).c_str() : nullptr, mailbox.address.c_str()));
    internet_address_list_add(list.get(), address.get());
  }
  for (const auto& group : groups) {
    gmime::Ref<InternetAddress> address(internet_address_group_new(header_safe(group).c_str()));
    internet_address_list_add(list.get(), address.get());
  }
  return gmime::take_string(internet_address_list_to_string(list.get(), nullptr, TRUE));
}

// The memory stream copies the bytes, so the caller's buffer may go once this returns; the
// attachment loop relies on that. The DEFAULT encoding marks the content as not encoded yet: the
// part's transfer encoding is applied when it is written out.
void set_content(GMimePart* part, std::string_view bytes) {
  gmime::Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  gmime::Ref<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

// GMime is asked for CR LF line ends, and normalise_crlf then turns any lone CR or LF left in the
// output into CR LF as well. This touches the written text of the part, so content that must
// survive byte for byte has to be encoded, as attachments are.
std::string object_bytes(GMimeObject* object) {
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  std::string out = gmime::take_string(g_mime_object_to_string(object, options));
  g_mime_format_options_free(options);
  return normalise_crlf(out);
}

}  // namespace

// Letters outside ASCII pass in both halves as long as the whole is valid UTF-8, and the domain
// needs no dot: "root@localhost" passes. The cut is at the last "@"; an earlier one stays in the
// local part and is refused there, so "a@b@c" fails.
bool address_is_valid(std::string_view address) {
  if (address.empty() || address.size() > 320) return false;
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= address.size()) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (!base::is_valid_utf8(address)) return false;
  auto forbidden = [](unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '(' || c == ')' || c == '[' || c == ']' || c == ',' ||
           c == ';' || c == ':' || c == '\\' || c == '"' || c == '@';
  };
  for (unsigned char c : local) {
    if (forbidden(c)) return false;
  }
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (unsigned char c : domain) {
    // The domain is held to a stricter set than the local part: "a+b@x" passes, "a@b+c" does not.
    if (forbidden(c) || c == '_' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' ||
        c == '+' || c == '/' || c == '=' || c == '?' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}' ||
        c == '~') {
      return false;
    }
  }
  if (domain.front() == '.' || domain.back() == '.' || domain.front() == '-' ||
      domain.find("..") != std::string_view::npos) {
    return false;
  }
  return true;
}

// Quotes, angle brackets and comments are tracked while scanning, and a separator cuts only
// outside all three. A stray ">" or ")" is an ordinary character and cannot push a depth below
// zero. An opening mark that is not closed keeps the rest of the text in one entry. Only an empty
// group keeps its ";": "Team: a@x, b@y;" gives "Team: a@x" and "b@y".
std::vector<std::string> split_address_list(std::string_view text) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  int angle = 0;
  int comment = 0;
  const auto finish = [&] {
    std::string entry = std::string(base::trim_unicode_space(current));
    if (!entry.empty()) entries.push_back(std::move(entry));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A backslash counts as an escape only inside quotes and only with a character after it; as
      // the last byte of the text it is copied like any other.
      if (c == '\\' && i + 1 < text.size()) {
        current.push_back(c);
        current.push_back(text[++i]);  // an escaped character, a quote among them
        continue;
      }
      if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == '(') {
      ++comment;
    } else if (c == ')' && comment > 0) {
      --comment;
    } else if ((c == ',' || c == ';') && angle == 0 && comment == 0) {
      // The ";" that closes an empty group stays with it: "undisclosed-recipients:;" is one entry.
      if (c == ';' && base::trim_unicode_space(current).ends_with(':')) current.push_back(c);
      finish();
      continue;
    }
    current.push_back(c);
  }
  // The last entry has no separator behind it, so it is closed here.
  finish();
  return entries;
}

// The text is peeled from its end: the ";", then the ":", then the name, with blanks allowed
// between them. "Team : ;" gives "Team", while "Team: a@x;" has a member before the ";" and gives
// none.
std::optional<std::string> empty_group_name(std::string_view text) {
  std::string_view rest = base::trim_unicode_space(text);
  if (!rest.ends_with(';')) return std::nullopt;
  rest = base::trim_unicode_space(rest.substr(0, rest.size() - 1));
  if (!rest.ends_with(':')) return std::nullopt;
  const std::string_view name = base::trim_unicode_space(rest.substr(0, rest.size() - 1));
  // A name with address characters is refused so that a real recipient is not swallowed as part of
  // a group name: "a@x, b:;" is no empty group, and callers go on to check it as an address.
  if (name.empty() || name.find_first_of("@<>,;:\"()\\") != std::string_view::npos) return std::nullopt;
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return std::nullopt;
  return std::string(name);
}

std::expected<Mailbox, std::string> check_mail_address(std::string_view text) {
  const std::string address = bare_address(text);
  // "hidden@x, Boss <boss@y>" would pass as Boss's address while the text names two recipients.
  if (!address_is_valid(address) || split_address_list(text).size() > 1) {
    return std::unexpected("Адрес «" + std::string(text) + "» не похож на почтовый");
  }
  Mailbox mailbox{std::nullopt, address};
  // Without "<" the text is a plain address and the name stays unset.
  if (const auto open = text.find('<'); open != std::string_view::npos) {
    std::string name = std::string(base::trim_unicode_space(text.substr(0, open)));
    while (!name.empty() && name.front() == '"') name.erase(name.begin());
    while (!name.empty() && name.back() == '"') name.pop_back();
    // Trimmed a second time because blanks may have stood inside the quotes just removed. A name
    // that ends up empty is not stored, so mailbox_list_text writes the address alone.
    name = header_safe(std::string(base::trim_unicode_space(name)));
    if (!name.empty()) mailbox.name = name;
  }
  return mailbox;
}

std::string attachment_content_type(std::string_view file_name) {
  // The keys must be lower case and without a dot: they are compared with the lower-cased
  // extension as it is. The values are parsed again by build_mime_message, so each has to be a
  // well-formed content type.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"csv", "text/csv"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"rtf", "application/rtf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"zip", "application/zip"},
      {"rar", "application/vnd.rar"},
      {"7z", "application/x-7z-compressed"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"webp", "image/webp"},
  };
  // Only what follows the last dot counts: "a.tar.gz" is looked up as "gz", which is not in the
  // table and gives the general binary type. A dot in first place, as in ".txt", belongs to the
  // name and starts no extension.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string extension = base::ascii_lower(file_name.substr(dot + 1));
  for (const auto& [ext, type] : kTypes) {
    if (extension == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// The address and subject fields are written here as text, while GMime writes the body together
// with its own Content-Type and encoding fields; the two are joined at the end. A bad address or
// attachment ends the call with an error text, so no partial message comes back.
std::expected<BuiltMessage, std::string> build_mime_message(const ComposeArgs& args) {
  gmime::ensure_initialised();
  if (args.recipients.empty() && args.cc.empty() && args.bcc.empty()) {
    return std::unexpected(std::string("Нужен хотя бы один адресат в recipients"));
  }
  auto sender = check_mail_address(args.sender);
  if (!sender) return std::unexpected(sender.error());
  std::vector<Mailbox> to, cc, bcc;
  // An empty group names no one ("undisclosed-recipients:;" beside Bcc recipients): it stands in the
  // field and reaches nobody; in Bcc, which the message does not show, it is dropped.
  std::vector<std::string> to_groups, cc_groups, bcc_groups;
  // Each tuple ties an input list to the two lists it fills, by pointer, so the copies made by the
  // loop still write to the vectors above. The group test comes first, so a group does not go
  // through the address check.
  for (auto [list, out, groups] : {std::tuple{&args.recipients, &to, &to_groups}, std::tuple{&args.cc, &cc, &cc_groups},
                                   std::tuple{&args.bcc, &bcc, &bcc_groups}}) {
    for (const auto& entry : *list) {
      if (auto group = empty_group_name(entry)) {
        groups->push_back(std::move(*group));
        continue;
      }
      auto mailbox = check_mail_address(entry);
      if (!mailbox) return std::unexpected(mailbox.error());
      out->push_back(std::move(*mailbox));
    }
  }
  // The earlier test saw only that entries exist; they may all have been empty groups, which
  // leaves nobody to send to.
  if (to.empty() && cc.empty() && bcc.empty()) {
    return std::unexpected(std::string("Нужен хотя бы один адресат в recipients"));
  }

  std::string headers;
  headers += header_line("From", mailbox_list_text({*sender}));
  // A field with neither mailboxes nor groups is left out, so a message with only Bcc recipients
  // has no "To" line. The Bcc lists are not written to the headers at all.
  if (!to.empty() || !to_groups.empty()) headers += header_line("To", mailbox_list_text(to, to_groups));
  if (!cc.empty() || !cc_groups.empty()) headers += header_line("Cc", mailbox_list_text(cc, cc_groups));
  // Control characters are blanked before encoding: an encoded word would otherwise carry them
  // through hidden. The field is written even when the subject is empty.
  const std::string subject = header_safe(std::string(base::trim_unicode_space(args.subject)));
  headers +=
      header_line("Subject", gmime::take_string(g_mime_utils_header_encode_text(nullptr, subject.c_str(), "utf-8")));
  if (args.in_reply_to) {
    if (const std::string id = id_safe(*args.in_reply_to); !id.empty())
      headers += header_line("In-Reply-To", "<" + id + ">");
  }
  // The ids are joined by one blank each, which gives header_line its places to fold. As id_safe
  // has removed blanks inside an id, a fold can fall only between two ids.
  std::string references;
  for (const auto& reference : args.references) {
    const std::string id = id_safe(reference);
    if (id.empty()) continue;
    if (!references.empty()) references.push_back(' ');
    references += "<" + id + ">";
  }
  if (!references.empty()) headers += header_line("References", references);
  headers += "MIME-Version: 1.0\r\n";
  headers += "Date: " + rfc5322_date_now() + "\r\n";

  // The text part: LF line ends in, the writer makes CR LF.
  std::string body;
  body.reserve(args.body.size());
  // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR stays in
  // the body.
  for (std::size_t i = 0; i < args.body.size(); ++i) {
    if (args.body[i] == '\r' && i + 1 < args.body.size() && args.body[i + 1] == '\n') continue;
    body.push_back(args.body[i]);
  }
  gmime::Ref<GMimePart> text(GMIME_PART(g_mime_text_part_new_with_subtype("plain")));
  {
    gmime::Ref<GMimeContentType> type(g_mime_content_type_parse(nullptr, "text/plain; charset=utf-8"));
    g_mime_object_set_content_type(GMIME_OBJECT(text.get()), type.get());
  }
  // The content has to be in place before the next call, which scans it to choose an encoding. The
  // 7BIT constraint makes the written text pure ASCII: simple text can stay as it is, Cyrillic
  // gets quoted-printable or base64.
  set_content(text.get(), body);
  g_mime_part_set_content_encoding(text.get(),
                                   g_mime_part_get_best_content_encoding(text.get(), GMIME_ENCODING_CONSTRAINT_7BIT));

  std::string body_bytes;
  // A message without attachments is the text part alone; otherwise the text becomes the first
  // child of a multipart/mixed and the files follow in the order given.
  if (args.attachments.empty()) {
    body_bytes = object_bytes(GMIME_OBJECT(text.get()));
  } else {
    gmime::Ref<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
    for (const auto& path_text : args.attachments) {
      const std::filesystem::path path(path_text);
      const std::string name = path.filename().string();
      // A path that ends in "/" has an empty file name and is refused here. The name goes into the
      // part's headers and into error texts, hence the UTF-8 check.
      if (name.empty() || !base::is_valid_utf8(name)) return std::unexpected("У файла нет имени: " + path_text);
      // The size is checked before a byte is read.
      struct stat info {};
      // stat follows symbolic links, so a link to a regular file is accepted.
      if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected("Вложение не прочитать (" + path_text +
                               "): " + base::os_error_text(std::error_code(errno, std::generic_category())));
      }
      // Directories, pipes and devices are turned away before opening; reading a pipe could block,
      // and a device reports no useful size for the limit.
      if (!S_ISREG(info.st_mode)) {
        return std::unexpected("Вложение не прочитать (" + path_text + "): это не файл");
      }
      // The limit applies to the raw bytes of one file and includes the bound itself: 52,428,800
      // bytes pass, one more does not. Base64 later makes 4 characters of every 3 bytes.
      if (static_cast<std::uint64_t>(info.st_size) > kAttachmentLimitBytes) {
        return std::unexpected("Вложение «" + name + "» больше 50 МБ: столько по почте не отправить");
      }
      std::ifstream in(path, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A failed open sets the fail bit without the end-of-file bit and is caught here, for
      // instance when the file may be examined but not read.
      if (!in && !in.eof()) {
        return std::unexpected("Вложение не прочитать (" + path_text +
                               "): " + base::os_error_text(std::error_code(errno, std::generic_category())));
      }
      // Checked again on what was really read, since the file can grow between the stat and the
      // read.
      if (data.size() > kAttachmentLimitBytes) {
        return std::unexpected("Вложение «" + name + "» больше 50 МБ: столько по почте не отправить");
      }
      const std::string type_text = attachment_content_type(name);
      gmime::Ref<GMimeContentType> type(g_mime_content_type_parse(nullptr, type_text.c_str()));
      if (!type || g_mime_content_type_get_media_type(type.get()) == nullptr) {
        return std::unexpected("Тип вложения «" + name + "» не распознан: " + type_text);
      }
      gmime::Ref<GMimePart> part(g_mime_part_new_with_type(g_mime_content_type_get_media_type(type.get()),
                                                           g_mime_content_type_get_media_subtype(type.get())));
      // The part was created from the bare type and subtype; setting the parsed type adds its
      // parameters, such as the charset. It must come before the file name, which GMime also
      // stores as a parameter of the content type and which a later replacement would lose.
      g_mime_object_set_content_type(GMIME_OBJECT(part.get()), type.get());
      g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "attachment");
      g_mime_part_set_filename(part.get(), name.c_str());
      set_content(part.get(), data);
      // Base64 is used for text files too: it keeps the line-end handling in object_bytes away
      // from the file's own bytes, so they arrive unchanged.
      g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    body_bytes = object_bytes(GMIME_OBJECT(mixed.get()));
  }
  if (body_bytes.empty()) return std::unexpected(std::string("Письмо не собралось: пустое тело"));

  BuiltMessage built;
  // No blank line goes between the two: body_bytes opens with the part's own header fields, which
  // continue the message header, and brings the blank line that ends it.
  built.bytes = headers + body_bytes;
  built.envelope.from = sender->address;
  // The envelope is where Bcc recipients appear. Addresses are taken in the order To, Cc, Bcc, and
  // one named twice is listed twice.
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const auto& mailbox : *list) built.envelope.to.push_back(mailbox.address);
  }
  return built;
}

// The line is put in front of the finished header, so it needs no search for a place. header_safe
// keeps each entry on that one line, which draft_envelope later removes whole.
std::string draft_storage_bytes(std::string_view built, const std::vector<std::string>& bcc) {
  if (bcc.empty()) return std::string(built);
  std::string line = "Bcc: ";
  for (std::size_t i = 0; i < bcc.size(); ++i) {
    if (i > 0) line += ", ";
    line += header_safe(bcc[i]);
  }
  return line + "\r\n" + std::string(built);
}

// Works in two passes: GMime's parsed header supplies the recipients, then a plain line scan
// copies the raw text without its Bcc fields. The parsed message borrows `raw`, so those bytes
// must stay put throughout. The envelope's sender is `account`, not the draft's From field.
std::expected<BuiltMessage, std::string> draft_envelope(std::string_view raw, std::string_view account) {
  auto message = gmime::parse_message(raw);
  if (!message) return std::unexpected(std::string("Черновик не удалось разобрать: MIME повреждён"));
  std::vector<std::string> recipients;
  std::vector<std::string> seen;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  const int count = g_mime_header_list_get_count(list);
  // Going field by field gives the order To, Cc, Bcc whatever order the header has, and a field
  // that occurs more than once is read each time.
  for (std::string_view field : {"to", "cc", "bcc"}) {
    for (int i = 0; i < count; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
      if (base::ascii_lower(g_mime_header_get_name(header)) != field) continue;
      const char* value = g_mime_header_get_raw_value(header);
      gmime::Ref<InternetAddressList> addresses(internet_address_list_parse(nullptr, value == nullptr ? "" : value));
      if (!addresses) continue;
      // Group members are lifted to the same level as single addresses, one level deep; the
      // mailbox test below skips a group inside a group. The pointers are borrowed from
      // `addresses` and valid only while it lives.
      std::vector<InternetAddress*> flat;
      const int n = internet_address_list_length(addresses.get());
      for (int k = 0; k < n; ++k) {
        InternetAddress* address = internet_address_list_get_address(addresses.get(), k);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
          InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
          const int m = members == nullptr ? 0 : internet_address_list_length(members);
          for (int j = 0; j < m; ++j) flat.push_back(internet_address_list_get_address(members, j));
        } else {
          flat.push_back(address);
        }
      }
      for (InternetAddress* address : flat) {
        if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        if (addr == nullptr) continue;
        const std::string bare = bare_address(addr);
        if (bare.empty()) continue;
        // Duplicates are found by the lower-cased address, but the first spelling is kept:
        // "Boss@x" in To and "boss@X" in Cc give the one recipient "Boss@x".
        const std::string key = base::ascii_lower(bare);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        // One bad address refuses the whole draft instead of sending to the others only.
        if (!address_is_valid(bare)) return std::unexpected("В черновике адрес «" + bare + "» не похож на почтовый");
        seen.push_back(key);
        recipients.push_back(bare);
      }
    }
  }
  if (recipients.empty()) return std::unexpected(std::string("В черновике нет адресатов: отправлять некому"));
  if (!address_is_valid(account))
    return std::unexpected("Адрес ящика «" + std::string(account) + "» не похож на почтовый");

  // The stored bytes pass through as bytes: only the Bcc header lines (with their continuations) go.
  std::size_t header_end = raw.find("\r\n\r\n");
  std::size_t body_start;
  if (header_end != std::string_view::npos) {
    body_start = header_end + 4;
  } else if ((header_end = raw.find("\n\n")) != std::string_view::npos) {
    body_start = header_end + 2;
  } else {
    body_start = raw.size();
  }
  const std::string_view head = raw.substr(0, body_start);
  std::string bytes;
  bytes.reserve(raw.size());
  bool dropping = false;
  std::size_t pos = 0;
  // Each line is taken with its line end, so kept lines are copied exactly. For "Bcc: a@x,\r\n
  // b@y\r\nTo: c@z\r\n" the first line sets `dropping`, the second begins with a blank and shares
  // its fate, and "To:" clears it. The closing blank line begins with CR or LF, counts as a new
  // line and is kept even right after a Bcc field.
  while (pos < head.size()) {
    auto end = head.find('\n', pos);
    end = end == std::string_view::npos ? head.size() : end + 1;
    const std::string_view line = head.substr(pos, end - pos);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (continuation) {
      if (!dropping) bytes.append(line);
    } else {
      dropping = base::ascii_lower(line.substr(0, std::min<std::size_t>(4, line.size()))) == "bcc:";
      if (!dropping) bytes.append(line);
    }
    pos = end;
  }
  // The body is appended without being scanned, so a line in it that starts with "Bcc:" stays.
  bytes.append(raw.substr(body_start));
  return BuiltMessage{std::move(bytes), Envelope{std::string(account), std::move(recipients)}};
}

}  // namespace nivora::mail
