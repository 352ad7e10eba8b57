// Reading what the agent wants to write, and turning a message into a reply to another one.
#include <sys/stat.h>

#include <charconv>

#include "base/text.hpp"
#include "src/mail_tools/mail_tools.hpp"
#include "tools/paths.hpp"

namespace nivora::mail_tools {

namespace {

// Turns a tool call's JSON arguments into a message ready to send, or into a failure that says
// what is wrong. read_compose_args gathers addresses, subject, body and attachments, checks them,
// and for a reply fetches the original message to fill the gaps the caller left. The helpers
// supply the pieces of a reply: its recipients, its subject and the quoted text. The checks run in
// a fixed order, because a reply can supply a missing subject but never a missing body.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit value, so 4294967296 is
  // read in full and then refused by the range test below. from_chars takes no sign for an
  // unsigned type, so "-5" and "++5" fail as well.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> parse_uid_text(std::string_view text) {
  return read_u32(std::string(base::trim_unicode_space(text)));
}

std::vector<std::string> read_address_list(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(std::string(key));
  if (it == args.end()) return out;
  // Every string is an address list: "a@x, Boss <b@y>" is two recipients, each checked and stored on
  // its own, so no address travels hidden inside another one's display name.
  const auto add = [&](const Json& value) {
    for (auto& entry : mail::split_address_list(value.get<std::string>())) out.push_back(std::move(entry));
  };
  // One string and an array of strings are both accepted. Other elements are skipped without an
  // error, and a missing key gives an empty list.
  if (it->is_string()) {
    add(*it);
  } else if (it->is_array()) {
    for (const auto& element : *it) {
      if (element.is_string()) add(element);
    }
  }
  return out;
}

std::string reply_subject(std::string_view subject) {
  const std::string t = std::string(base::trim_unicode_space(subject));
  if (t.empty()) return "Re:";
  // An existing prefix in any letter case is kept, so "RE: plan" stays as it is, while "Fwd: plan"
  // becomes "Re: Fwd: plan".
  if (t.size() >= 3 && (t[0] == 'r' || t[0] == 'R') && (t[1] == 'e' || t[1] == 'E') && t[2] == ':') return t;
  return "Re: " + t;
}

ReplyRecipients reply_recipients(const mail::ParsedMessage& answered, std::string_view own_address, bool reply_all) {
  ReplyRecipients out;
  const std::string& from = answered.headers.from_address;
  if (!base::trim_unicode_space(from).empty()) out.to.push_back(from);
  if (!reply_all) return out;
  const std::string from_bare = mail::bare_address(from);
  for (const auto* list : {&answered.headers.to, &answered.headers.cc}) {
    for (const auto& entry : *list) {
      const std::string address = mail::bare_address(entry);
      // The own account would be writing to itself and the author already stands in `to`, so
      // neither goes into the copy list. Bare addresses are compared, so a differing display name
      // does not matter.
      if (address.empty() || base::ascii_iequals(address, own_address) || base::ascii_iequals(address, from_bare))
        continue;
      bool taken = false;
      // Someone named in both To and Cc, or twice with different ASCII letter case, is added once,
      // in the first spelling met.
      for (const auto& existing : out.cc) taken = taken || base::ascii_iequals(existing, address);
      if (!taken) out.cc.push_back(address);
    }
  }
  return out;
}

std::string build_reply_body(const mail::ParsedMessage& answered, std::string_view body) {
  std::string date_part;
  // Keeps the part before the 'T' of an ISO-style timestamp, or the whole text when there is no
  // 'T'.
  if (answered.headers.date) {
    const auto t = answered.headers.date->find('T');
    date_part = t == std::string::npos ? *answered.headers.date : answered.headers.date->substr(0, t);
  }
  const std::string author = answered.headers.from.empty() ? std::string("автор письма") : answered.headers.from;
  const std::string header = date_part.empty() ? author + " писал:" : date_part + ", " + author + " писал:";
  std::string quotation;
  const std::string& text = answered.text;
  std::size_t pos = 0;
  int lines = 0;
  // At most 200 lines are quoted. "a\r\nb" gives "> a" and "> b"; a final newline adds no empty
  // quoted line, because pos has then reached the end.
  while (pos < text.size() && lines < 200) {
    auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    quotation += "> " + line + "\n";
    ++lines;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return std::string(body) + "\n\n" + header + "\n" + quotation;
}

std::expected<mail::ComposeArgs, base::Failure> read_compose_args(const connections::MailCredentials& credentials,
                                                                  const Json& args) {
  mail::ComposeArgs compose;
  compose.sender = credentials.account;
  compose.recipients = read_address_list(args, "recipients");
  compose.cc = read_address_list(args, "cc");
  compose.bcc = read_address_list(args, "bcc");
  auto string_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  compose.subject = std::string(base::trim_unicode_space(string_arg("subject").value_or("")));
  compose.body = string_arg("body").value_or("");
  if (args.is_object()) {
    if (auto it = args.find("attachments"); it != args.end() && it->is_array()) {
      for (const auto& element : *it) {
        if (!element.is_string()) continue;
        auto absolute = tools::absolute_path(element.get<std::string>());
        if (!absolute) return std::unexpected(absolute.error());
        struct stat info {};
        // stat follows symbolic links, so a link to a regular file is accepted and a folder is
        // not. The first bad attachment fails the whole call, before any original message is
        // fetched.
        if (::stat(absolute->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
          return std::unexpected(base::not_found("Файла для вложения нет: " + tools::path_text(*absolute)));
        }
        compose.attachments.push_back(tools::path_text(*absolute));
      }
    }
  }
  // Has to come before the reply part: build_reply_body adds a header and a quotation, after which
  // an empty body would no longer be noticed.
  if (base::trim_unicode_space(compose.body).empty())
    return std::unexpected(base::bad_arguments("Нужен текст письма в body"));
  if (auto reply_to = string_arg("reply_to")) {
    auto uid = parse_uid_text(*reply_to);
    if (!uid)
      return std::unexpected(
          base::bad_arguments("reply_to должен быть id письма из результатов поиска, а не «" + *reply_to + "»"));
    auto answered = mail::mail_fetch_original(credentials, string_arg("folder"), *uid, 200'000);
    if (!answered) return std::unexpected(answered.error());
    bool reply_all = false;
    // args is known to be an object here, since string_arg found reply_to in it.
    if (auto it = args.find("reply_all"); it != args.end() && it->is_boolean()) reply_all = it->get<bool>();
    const auto recipients = reply_recipients(answered->message, credentials.account, reply_all);
    // What the caller gave wins, and the original only fills empty fields. An explicit cc
    // therefore replaces the reply-all copies altogether instead of being merged with them.
    if (compose.recipients.empty()) compose.recipients = recipients.to;
    if (compose.cc.empty()) compose.cc = recipients.cc;
    if (compose.subject.empty()) compose.subject = reply_subject(answered->message.headers.subject);
    const auto& headers = answered->message.headers;
    compose.in_reply_to = headers.message_id;
    // The thread chain is the original's references followed by its own id: references a, b and id
    // c give a, b, c. An id already in the list is not repeated.
    compose.references = headers.references;
    if (headers.message_id && std::find(compose.references.begin(), compose.references.end(), *headers.message_id) ==
                                  compose.references.end()) {
      compose.references.push_back(*headers.message_id);
    }
    compose.body = build_reply_body(answered->message, compose.body);
  }
  // Tested last because a reply may have filled the subject in; reply_subject returns at least
  // "Re:", so only a message that is not a reply can fail here.
  if (base::trim_unicode_space(compose.subject).empty())
    return std::unexpected(base::bad_arguments("Нужна тема письма в subject"));
  return compose;
}

}  // namespace nivora::mail_tools
