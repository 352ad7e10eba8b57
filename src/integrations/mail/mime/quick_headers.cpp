// The quick readers of the common plain forms: header fields written on one line each, without
// encoded words, quotes or comments, and snippets that are UTF-8 already. They give what the MIME
// library gives for those forms (the mail tests compare the two) and step aside for everything else.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/integrations/mail/mime/mime.hpp"

namespace nivora::mail {

namespace {

bool is_atext(unsigned char c) {
  if (c >= 0x80) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// local@domain with plain atoms on both sides: letters, digits and the atom signs; the domain
// letters, digits, dots and hyphens.
bool plain_address(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (unsigned char c : local) {
    if (!is_atext(c) && c != '.') return false;
  }
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) return false;
  for (unsigned char c : domain) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A display name of words (letters of any script, digits, atom signs) between single blanks.
bool plain_phrase(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.find("  ") != std::string_view::npos)
    return false;
  for (unsigned char c : text) {
    if (c >= 0x80 || c == ' ') continue;
    if (!is_atext(c)) return false;
  }
  return true;
}

struct Mailbox {
  std::string name;
  std::string address;
};

// "a@b, Name <c@d>": none for any other form (quotes, comments, groups, empty items, encoded words).
std::optional<std::vector<Mailbox>> plain_mailboxes(std::string_view value) {
  std::vector<Mailbox> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = value.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) return std::nullopt;
    if (item.back() == '>') {
      const auto open = item.find('<');
      if (open == std::string_view::npos || open == 0 || item[open - 1] != ' ') return std::nullopt;
      const std::string_view name = item.substr(0, open - 1);
      const std::string_view address = item.substr(open + 1, item.size() - open - 2);
      if (!plain_phrase(name) || !plain_address(address)) return std::nullopt;
      out.push_back(Mailbox{std::string(name), std::string(address)});
    } else {
      if (!plain_address(item)) return std::nullopt;
      out.push_back(Mailbox{std::string(), std::string(item)});
    }
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> shown(const std::vector<Mailbox>& mailboxes) {
  std::vector<std::string> out;
  for (const auto& mailbox : mailboxes)
    out.push_back(mailbox.name.empty() ? mailbox.address : mailbox.name + " <" + mailbox.address + ">");
  return out;
}

// "<a@b> <c@d>": the ids inside the brackets; none for any other form.
std::optional<std::vector<std::string>> plain_ids(std::string_view value) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ' ') {
      ++i;
      continue;
    }
    if (value[i] != '<') return std::nullopt;
    const auto close = value.find('>', i);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view id = value.substr(i + 1, close - i - 1);
    if (!plain_address(id)) return std::nullopt;
    out.emplace_back(id);
    i = close + 1;
    if (i < value.size() && value[i] != ' ') return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<int> number(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "Tue, 1 Oct 2024 09:05:07 +0300" (the day name optional, seconds required) as RFC 3339 text.
std::optional<std::string> plain_date(std::string_view value) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < value.size()) {
    const auto end = std::min(value.find(' ', start), value.size());
    if (end == start) return std::nullopt;  // blanks are single
    words.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  if (!value.empty() && value.back() == ' ') return std::nullopt;
  if (words.size() == 6) {
    const std::string_view day_name = words.front();
    if (day_name.size() != 4 || day_name.back() != ',' ||
        std::find(kDays.begin(), kDays.end(), day_name.substr(0, 3)) == kDays.end()) {
      return std::nullopt;
    }
    words.erase(words.begin());
  }
  if (words.size() != 5) return std::nullopt;
  const auto day = number(words[0], 1, 2);
  const auto month_at = std::find(kMonths.begin(), kMonths.end(), words[1]);
  const auto year = number(words[2], 4, 4);
  if (!day || month_at == kMonths.end() || !year || *year < 1970) return std::nullopt;
  const int month = static_cast<int>(month_at - kMonths.begin()) + 1;
  const std::string_view time = words[3];
  if (time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
  const auto hour = number(time.substr(0, 2), 2, 2), minute = number(time.substr(3, 2), 2, 2),
             second = number(time.substr(6, 2), 2, 2);
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*day < 1 || *day > kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  const std::string_view zone = words[4];
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  const auto zone_hours = number(zone.substr(1, 2), 2, 2), zone_minutes = number(zone.substr(3, 2), 2, 2);
  if (!zone_hours || !zone_minutes || *zone_hours > 23 || *zone_minutes > 59) return std::nullopt;
  char text[128];
  if (*zone_hours == 0 && *zone_minutes == 0) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", *year, month, *day, *hour, *minute, *second);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", *year, month, *day, *hour, *minute,
                  *second, zone[0], *zone_hours, *zone_minutes);
  }
  return std::string(text);
}

}  // namespace

std::optional<MessageHeaders> quick_message_headers(std::string_view bytes) {
  std::optional<std::string_view> subject, from, to, date, message_id, in_reply_to, references;
  std::vector<std::string_view> cc;
  std::size_t start = 0;
  while (true) {
    const auto end = bytes.find("\r\n", start);
    if (end == std::string_view::npos) {
      if (start != bytes.size()) return std::nullopt;  // the block ends with a line end
      break;
    }
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 2;
    if (line.empty()) {
      if (start != bytes.size()) return std::nullopt;  // nothing after the empty line
      break;
    }
    // One line per field: no folding, no control characters (tabs and lone CR or LF included), UTF-8.
    for (unsigned char c : line) {
      if (c < 0x20 || c == 0x7F) return std::nullopt;
    }
    if (!base::is_valid_utf8(line)) return std::nullopt;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    for (unsigned char c : name) {
      if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    }
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return std::nullopt;
    if (value.find("=?") != std::string_view::npos) return std::nullopt;
    if (base::ascii_iequals(name, "Subject"))
      subject = value;
    else if (base::ascii_iequals(name, "From"))
      from = value;
    else if (base::ascii_iequals(name, "To"))
      to = value;
    else if (base::ascii_iequals(name, "Cc"))
      cc.push_back(value);
    else if (base::ascii_iequals(name, "Date"))
      date = value;
    else if (base::ascii_iequals(name, "Message-ID"))
      message_id = value;
    else if (base::ascii_iequals(name, "In-Reply-To"))
      in_reply_to = value;
    else if (base::ascii_iequals(name, "References"))
      references = value;
  }
  MessageHeaders headers;
  if (subject) {
    if (subject->find("  ") != std::string_view::npos) return std::nullopt;
    headers.subject = std::string(base::trim_unicode_space(*subject));
  }
  if (from) {
    auto mailboxes = plain_mailboxes(*from);
    if (!mailboxes) return std::nullopt;
    headers.from = shown(*mailboxes).front();
    headers.from_address = mailboxes->front().address;
  }
  if (to) {
    auto mailboxes = plain_mailboxes(*to);
    if (!mailboxes) return std::nullopt;
    headers.to = shown(*mailboxes);
  }
  for (const auto& value : cc) {
    auto mailboxes = plain_mailboxes(value);
    if (!mailboxes) return std::nullopt;
    for (auto& entry : shown(*mailboxes)) headers.cc.push_back(std::move(entry));
  }
  if (date) {
    headers.date = plain_date(*date);
    if (!headers.date) return std::nullopt;
  }
  if (message_id) {
    auto ids = plain_ids(*message_id);
    if (!ids || ids->size() != 1) return std::nullopt;
    headers.message_id = ids->front();
  }
  if (in_reply_to) {
    auto ids = plain_ids(*in_reply_to);
    if (!ids) return std::nullopt;
    headers.in_reply_to = ids->front();
  }
  if (references) {
    auto ids = plain_ids(*references);
    if (!ids) return std::nullopt;
    headers.references = std::move(*ids);
  }
  return headers;
}

std::optional<QuickSnippet> quick_snippet_text(std::string_view bytes, std::string_view charset,
                                               const std::optional<std::string>& transfer_encoding) {
  const bool ascii = base::ascii_iequals(charset, "us-ascii");
  if (!ascii && !base::ascii_iequals(charset, "utf-8") && !base::ascii_iequals(charset, "utf8")) return std::nullopt;
  if (ascii && std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::nullopt;
  }
  if (transfer_encoding) {
    const std::string encoding = std::string(base::trim_unicode_space(*transfer_encoding));
    if (!encoding.empty() && !base::ascii_iequals(encoding, "7bit") && !base::ascii_iequals(encoding, "8bit"))
      return std::nullopt;
  }
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  if (base::is_valid_utf8(bytes)) return QuickSnippet{std::string(bytes), false};
  // A fetch of the first bytes may end inside a character: the letter it began is left out.
  for (std::size_t cut = 1; cut <= 3 && cut <= bytes.size(); ++cut) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - cut]);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    const std::string_view kept = bytes.substr(0, bytes.size() - cut);
    if (length > cut && base::is_valid_utf8(kept)) return QuickSnippet{std::string(kept), true};
    break;
  }
  return std::nullopt;
}

}  // namespace nivora::mail
