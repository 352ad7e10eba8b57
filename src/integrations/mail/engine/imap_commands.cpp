// The IMAP command layer: command texts on the wire and what is read back from the responses.
#include "src/integrations/mail/engine/imap_commands.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "base/text.hpp"
#include "src/integrations/mail/engine/errors.hpp"
#include "tools/trace.hpp"

namespace nivora::mail {

namespace {

// Turns mail operations into IMAP command lines, sends them through an ImapClient and reads
// folders, UIDs, headers and bodies back out of the parsed responses. The UID commands work on the
// selected folder, so imap_select has to come before them. Folder names pass through quote_mailbox
// before they enter a line. FETCH answers pass through fetch_data, whose result points into the
// response, so the response must outlive it. A BODYSTRUCTURE becomes a BodyNode tree, and that
// tree decides which sections the snippet and partial fetches ask for.
std::optional<std::uint32_t> to_u32(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string classify(const ImapError& error) {
  return classify_imap_error(error.text);
}

// Sends one command and waits for its responses; a failure comes back already classified, so
// callers hand it on as it is.
std::expected<std::vector<ImapResponse>, base::Failure> run(ImapClient& client, std::string_view line) {
  auto done = client.command(line);
  if (!done) return std::unexpected(classify(done.error()));
  return std::move(*done);
}

// Reads a flat list of alternating names and values: ("charset" "utf-8" "format" "flowed") gives
// two pairs. NIL is not a list and gives none, and a last name without a value is dropped.
std::vector<std::pair<std::string, std::string>> read_params(const ImapValue& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!value.is_list()) return out;
  for (std::size_t i = 0; i + 1 < value.items.size(); i += 2) {
    if (value.items[i].is_text()) out.emplace_back(value.items[i].text, value.items[i + 1].text);
  }
  return out;
}

// Expects the form ("attachment" ("filename" "a.pdf")). With NIL or another form the node keeps
// its disposition unset.
void read_disposition(const ImapValue& value, BodyNode& node) {
  if (!value.is_list() || value.items.empty() || !value.items[0].is_text()) return;
  node.disposition = value.items[0].text;
  if (value.items.size() > 1) node.disposition_params = read_params(value.items[1]);
}

// The FETCH data of one response: item name (upper case, sections kept) to value.
struct FetchData {
  std::uint32_t sequence = 0;
  // The values are pointers into the ImapResponse that was read, not copies, so they dangle once
  // it is destroyed or its lists change.
  std::vector<std::pair<std::string, const ImapValue*>> items;
  [[nodiscard]] const ImapValue* find(std::string_view key) const {
    for (const auto& [name, value] : items) {
      if (name == key) return value;
    }
    return nullptr;
  }
  // For items whose answered name goes on after the part known beforehand, such as a list of
  // header fields or a partial range. The first match in the server's order is taken.
  [[nodiscard]] const ImapValue* find_prefix(std::string_view prefix) const {
    for (const auto& [name, value] : items) {
      if (name.starts_with(prefix)) return value;
    }
    return nullptr;
  }
  [[nodiscard]] std::optional<std::uint32_t> uid() const {
    const ImapValue* value = find("UID");
    if (value == nullptr || !value->is_text()) return std::nullopt;
    // A UID must be all digits and fit 32 bits: "4294967295" passes, "4294967296" and "12a" give
    // no UID.
    return to_u32(value->text);
  }
};

// Accepts the form `12 FETCH (UID 5 FLAGS (\Seen))`, where the values are the number, the word
// FETCH and the item list. Other responses may stand among the answers to a command, so nullopt
// means "skip this one" and is no error.
std::optional<FetchData> fetch_data(const ImapResponse& response) {
  if (!response.status.empty() || response.values.size() < 3 || !response.values[1].is_atom("FETCH") ||
      !response.values[2].is_list()) {
    return std::nullopt;
  }
  FetchData data;
  if (auto number = to_u32(response.values[0].text)) data.sequence = *number;
  const auto& items = response.values[2].items;
  // Names and values alternate, hence the step of two; the bound i + 1 leaves out a last name that
  // has no value.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].kind != ImapValue::Kind::atom) continue;
    // Upper case lets find() compare exactly; keys looked up must therefore be written in upper
    // case, as "BODY[1.MIME]" is.
    data.items.emplace_back(base::ascii_upper(items[i].text), &items[i + 1]);
  }
  return data;
}

}  // namespace

std::string_view role_text(FolderRole role) {
  switch (role) {
    case FolderRole::inbox:
      return "inbox";
    case FolderRole::drafts:
      return "drafts";
    case FolderRole::sent:
      return "sent";
    case FolderRole::trash:
      return "trash";
    case FolderRole::junk:
      return "junk";
    case FolderRole::archive:
      return "archive";
  }
  return "";
}

// Guesses the role from the last non-blank piece of the name, split at '/', '.' and '|'.
// "INBOX/Отправленные" gives sent, and "Sent/" gives sent too because the empty piece after the
// slash is passed over.
std::optional<FolderRole> folder_role_by_name(std::string_view display_name) {
  std::string_view last = display_name;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the end of the name closes the final
  // piece like a separator.
  for (std::size_t i = 0; i <= display_name.size(); ++i) {
    if (i == display_name.size() || display_name[i] == '/' || display_name[i] == '.' || display_name[i] == '|') {
      const std::string_view piece = display_name.substr(start, i - start);
      if (!base::trim_unicode_space(piece).empty()) last = piece;
      start = i + 1;
    }
  }
  const std::string word = base::lower_text(std::string(base::trim_unicode_space(last)));
  // The word is lower-cased before the comparison, so an entry with a capital letter would never
  // match. The whole piece must be equal: "sent items" is known, "my sent" is not.
  static const std::pair<FolderRole, std::vector<std::string_view>> kNames[] = {
      {FolderRole::inbox, {"inbox", "входящие"}},
      {FolderRole::drafts, {"drafts", "черновики"}},
      {FolderRole::sent, {"sent", "sent items", "sent messages", "отправленные"}},
      {FolderRole::trash, {"trash", "deleted", "deleted items", "корзина", "удалённые", "удаленные"}},
      {FolderRole::junk, {"junk", "spam", "junk e-mail", "спам"}},
      {FolderRole::archive, {"archive", "архив"}},
  };
  for (const auto& [role, names] : kNames) {
    if (std::find(names.begin(), names.end(), word) != names.end()) return role;
  }
  return std::nullopt;
}

std::expected<std::string, base::Failure> quote_mailbox(std::string_view wire_name) {
  auto quoted = quote_imap_string(wire_name);
  // The local refusal goes through the same mapping as a server's; this text matches none of its
  // word lists and so becomes a provider_error.
  if (!quoted) return std::unexpected(classify_imap_error("BAD mailbox name with a line break refused before sending"));
  return *quoted;
}

// Joins the UIDs in the given order without forming ranges: 5, 6, 9 gives "5,6,9". An empty list
// gives an empty string, which is no valid set in a command.
std::string uid_set(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (auto uid : uids) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(uid);
  }
  return out;
}

// Each LIST response holds the word, the attributes, the separator and the name, so the name is
// values[3]. Responses of another form are skipped.
std::expected<std::vector<MailFolder>, base::Failure> list_imap_folders(ImapClient& client) {
  auto responses = run(client, "LIST \"\" \"*\"");
  if (!responses) return std::unexpected(responses.error());
  std::vector<MailFolder> folders;
  for (const auto& response : *responses) {
    if (response.values.size() < 4 || !response.values[0].is_atom("LIST") || !response.values[1].is_list()) continue;
    const ImapValue& name = response.values[3];
    if (!name.is_text()) continue;
    MailFolder folder;
    // The wire name is kept as received because later commands must name the folder exactly so;
    // the decoded one serves for display and for guessing the role.
    folder.wire_name = name.text;
    folder.name = decode_modified_utf7(name.text);
    for (const auto& attribute : response.values[1].items) {
      std::string word = base::ascii_lower(attribute.text);
      // Attributes arrive as "\Sent" or "\Noselect"; without the backslash and in lower case they
      // compare as plain words.
      if (!word.empty() && word[0] == '\\') word.erase(0, 1);
      if (word == "noselect") folder.selectable = false;
      if (word == "sent") folder.role = FolderRole::sent;
      if (word == "junk") folder.role = FolderRole::junk;
      if (word == "trash") folder.role = FolderRole::trash;
      if (word == "drafts") folder.role = FolderRole::drafts;
      if (word == "archive") folder.role = FolderRole::archive;
    }
    // The name is consulted only when no attribute gave a role, so a folder marked \Trash stays
    // trash whatever it is called.
    if (!folder.role) {
      folder.role = base::ascii_upper(folder.name) == "INBOX" ? std::optional(FolderRole::inbox)
                                                              : folder_role_by_name(folder.name);
    }
    folders.push_back(std::move(folder));
  }
  return folders;
}

// Makes the folder the one that later UID commands of this client refer to. A name that cannot be
// quoted fails before anything is sent, and the former selection then stands.
std::expected<void, base::Failure> imap_select(ImapClient& client, std::string_view wire_name) {
  auto quoted = quote_mailbox(wire_name);
  if (!quoted) return std::unexpected(quoted.error());
  if (auto done = run(client, "SELECT " + *quoted); !done) return std::unexpected(done.error());
  return {};
}

std::expected<void, base::Failure> imap_noop(ImapClient& client) {
  if (auto done = run(client, "NOOP"); !done) return std::unexpected(done.error());
  return {};
}

// Asks for the counts without selecting the folder, so the current selection stays as it is.
std::expected<FolderStatus, base::Failure> imap_folder_status(ImapClient& client, std::string_view wire_name) {
  auto quoted = quote_mailbox(wire_name);
  if (!quoted) return std::unexpected(quoted.error());
  auto responses = run(client, "STATUS " + *quoted + " (MESSAGES UNSEEN)");
  if (!responses) return std::unexpected(responses.error());
  FolderStatus status;
  for (const auto& response : *responses) {
    if (response.values.size() < 3 || !response.values[0].is_atom("STATUS") || !response.values[2].is_list()) continue;
    const auto& items = response.values[2].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      // A count that is not a 32-bit number is taken as 0 instead of failing the whole status.
      const auto value = to_u32(items[i + 1].text).value_or(0);
      if (items[i].is_atom("MESSAGES")) status.total = value;
      if (items[i].is_atom("UNSEEN")) status.unseen = value;
    }
  }
  return status;
}

// Gives the date in IMAP's form: "2026-09-01", "01.09.2026" and "01-Sep-2026" all become
// "1-Sep-2026". Years outside 1970 to 2100 are refused with the user's own text in the message.
std::expected<std::string, base::Failure> parse_search_date(std::string_view text) {
  const std::string original(text);
  auto failure = [&] {
    return std::unexpected(
        base::bad_arguments("Дату «" + original + "» не разобрать: пишите 2026-09-01 или 01.09.2026"));
  };
  const std::string trimmed = std::string(base::trim_unicode_space(text));
  // IMAP fixes these English month names, so they must not follow the user's language.
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto split = [](const std::string& value, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
      const auto end = value.find(separator, start);
      pieces.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return pieces;
  };
  auto number = [](std::string piece, bool allow_minus) -> std::optional<long long> {
    bool negative = false;
    if (!piece.empty() && piece[0] == '+') {
      piece.erase(0, 1);
    } else if (allow_minus && !piece.empty() && piece[0] == '-') {
      negative = true;
      piece.erase(0, 1);
    }
    // At most nine digits are let through, so std::stoll can neither overflow nor throw.
    if (piece.empty() || piece.size() > 9 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const long long value = std::stoll(piece);
    return negative ? -value : value;
  };
  std::optional<long long> day, month, year;
  if (trimmed.find('-') != std::string::npos) {
    const auto pieces = split(trimmed, '-');
    if (pieces.size() < 3) return failure();
    // The middle piece tells the two dashed forms apart: a number means year-month-day, anything
    // else is looked up as a month name with the day first. An unknown name leaves the month empty
    // and is refused by the range check below.
    if (number(pieces[1], false)) {
      year = number(pieces[0], true);
      month = number(pieces[1], false);
      day = number(pieces[2], false);
    } else {
      for (int m = 0; m < 12; ++m) {
        if (base::ascii_lower(pieces[1]) == base::ascii_lower(kMonths[m])) month = m + 1;
      }
      day = number(pieces[0], false);
      year = number(pieces[2], true);
    }
  } else if (trimmed.find('.') != std::string::npos) {
    const auto pieces = split(trimmed, '.');
    if (pieces.size() < 3) return failure();
    day = number(pieces[0], false);
    month = number(pieces[1], false);
    year = number(pieces[2], true);
  } else {
    return failure();
  }
  // The check must come before kMonths is indexed: month 13 would read past the end of the table.
  if (!day || !month || !year || *day < 1 || *day > 31 || *month < 1 || *month > 12 || *year < 1970 || *year > 2100) {
    return failure();
  }
  return std::to_string(*day) + "-" + std::string(kMonths[*month - 1]) + "-" + std::to_string(*year);
}

// Builds the search text for the criteria given, and the server combines the terms with AND:
// sender "ann" and unread true give `FROM "ann" UNSEEN`. A bad date fails the whole query instead
// of silently widening the search.
std::expected<SearchQuery, base::Failure> build_search_query(const SearchCriteria& criteria) {
  std::vector<std::string> parts;
  bool needs_charset = false;
  auto push_text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    const std::string trimmed = std::string(base::trim_unicode_space(*value));
    if (trimmed.empty()) return;
    std::string escaped;
    for (char c : trimmed) {
      // Control characters are dropped, line breaks above all, since a CR LF inside the quotes
      // would end the command line early.
      if (static_cast<unsigned char>(c) < 0x20) continue;
      // A quote or backslash is preceded by a backslash, as an IMAP quoted string demands: a"b
      // becomes a\"b.
      if (c == '"' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    if (std::any_of(escaped.begin(), escaped.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
      // One non-ASCII value is enough; the charset is named once, ahead of all terms, and holds
      // for the whole query.
      needs_charset = true;
    }
    parts.push_back(std::string(key) + " \"" + escaped + "\"");
  };
  push_text("FROM", criteria.sender);
  push_text("TO", criteria.recipient);
  push_text("SUBJECT", criteria.subject);
  push_text("TEXT", criteria.text);
  if (criteria.since) {
    auto date = parse_search_date(*criteria.since);
    if (!date) return std::unexpected(date.error());
    parts.push_back("SINCE " + *date);
  }
  if (criteria.before) {
    auto date = parse_search_date(*criteria.before);
    if (!date) return std::unexpected(date.error());
    parts.push_back("BEFORE " + *date);
  }
  if (criteria.unread) parts.emplace_back(*criteria.unread ? "UNSEEN" : "SEEN");
  if (criteria.flagged) parts.emplace_back(*criteria.flagged ? "FLAGGED" : "UNFLAGGED");
  // SEARCH needs at least one key, so without criteria the query asks for all messages.
  if (parts.empty()) parts.emplace_back("ALL");
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined.push_back(' ');
    joined += part;
  }
  // The attachment wish travels beside the query text, because IMAP's SEARCH has no key for it.
  return SearchQuery{needs_charset ? "CHARSET UTF-8 " + joined : joined, criteria.has_attachments};
}

// Takes the query text as it stands, so values in it must already be escaped. Several SEARCH
// responses are merged, and an empty result is a success.
std::expected<std::vector<std::uint32_t>, base::Failure> imap_uid_search(ImapClient& client, std::string_view query) {
  auto responses = run(client, "UID SEARCH " + std::string(query));
  if (!responses) return std::unexpected(responses.error());
  std::vector<std::uint32_t> found;
  for (const auto& response : *responses) {
    if (response.values.empty() || !response.values[0].is_atom("SEARCH")) continue;
    found.reserve(found.size() + response.values.size() - 1);
    for (std::size_t i = 1; i < response.values.size(); ++i) {
      if (auto uid = to_u32(response.values[i].text)) found.push_back(*uid);
    }
  }
  // Newest first, each UID once.
  std::sort(found.begin(), found.end(), std::greater<>());
  // std::unique removes only neighbours, so it depends on the sort before it.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// Reads one level of the structure and calls itself for nested parts. A multipart is known by its
// first item being a list, while a single part starts with its type as text.
std::optional<BodyNode> parse_body_structure(const ImapValue& value) {
  if (!value.is_list() || value.items.empty()) return std::nullopt;
  BodyNode node;
  const auto& items = value.items;
  if (items[0].is_list()) {
    node.kind = BodyNode::Kind::multipart;
    std::size_t i = 0;
    // The children come first and the subtype ends them: in ((…) (…) "mixed" ("boundary" "x")) the
    // loop stops at i = 2, and the items after it are optional.
    for (; i < items.size() && items[i].is_list(); ++i) {
      if (auto child = parse_body_structure(items[i])) node.children.push_back(std::move(*child));
    }
    if (i < items.size()) node.subtype = items[i++].text;
    if (i < items.size()) node.params = read_params(items[i++]);
    if (i < items.size()) read_disposition(items[i], node);
    return node;
  }
  // The seven basic fields are type, subtype, parameters, id, description, encoding and size. A
  // shorter list cannot be read as a part.
  if (items.size() < 7) return std::nullopt;
  const std::string type = base::ascii_lower(items[0].text);
  node.subtype = items[1].text;
  node.params = read_params(items[2]);
  node.encoding = items[5].text;
  if (items[6].is_text()) {
    if (const auto octets = to_u32(items[6].text)) node.size = *octets;
  }
  // Index of the first extension field. Text parts have a line count before it (8); message/rfc822
  // has envelope, structure and line count (10).
  std::size_t extension = 7;
  if (type == "text") {
    node.kind = BodyNode::Kind::text;
    extension = 8;
  } else if (type == "message" && base::ascii_lower(node.subtype) == "rfc822") {
    node.kind = BodyNode::Kind::message;
    extension = 10;
  }
  // Extension data: body MD5, then the disposition.
  if (items.size() > extension + 1) read_disposition(items[extension + 1], node);
  return node;
}

std::expected<std::vector<FetchedHeader>, base::Failure> imap_fetch_headers(ImapClient& client,
                                                                            const std::vector<std::uint32_t>& uids) {
  // An empty set would make a malformed command, so nothing is sent.
  if (uids.empty()) return std::vector<FetchedHeader>{};
  auto responses = run(client, "UID FETCH " + uid_set(uids) + " " + std::string(kHeaderItems));
  if (!responses) return std::unexpected(responses.error());
  std::map<std::uint32_t, FetchedHeader> by_uid;
  for (const auto& response : *responses) {
    auto data = fetch_data(response);
    if (!data) continue;
    auto uid = data->uid();
    if (!uid) continue;
    FetchedHeader header;
    header.uid = *uid;
    if (const ImapValue* flags = data->find("FLAGS"); flags != nullptr && flags->is_list()) {
      for (const auto& flag : flags->items) header.flags.push_back(flag.text);
    }
    if (const ImapValue* date = data->find("INTERNALDATE"); date != nullptr && date->is_text()) {
      header.internal_date = internal_date_rfc3339(date->text);
    }
    if (const ImapValue* structure = data->find("BODYSTRUCTURE")) {
      if (auto body = parse_body_structure(*structure)) {
        header.text_part = find_text_part(*body, false);
        // The second search, with the flag set, runs only when the first finds no part.
        if (!header.text_part) header.text_part = find_text_part(*body, true);
        header.has_attachments = has_attachment(*body);
      }
    }
    // The server repeats the list of field names inside the brackets, so only the start of the
    // item name can be relied on.
    if (const ImapValue* fields = data->find_prefix("BODY[HEADER.FIELDS"); fields != nullptr && fields->is_text()) {
      header.header = fields->text;
    }
    by_uid[*uid] = std::move(header);
  }
  std::vector<FetchedHeader> out;
  // The result follows the order of the requested UIDs, not that of the answers. A UID the server
  // did not answer is left out, so the result can be shorter than the request.
  for (auto uid : uids) {
    if (auto it = by_uid.find(uid); it != by_uid.end()) out.push_back(it->second);
  }
  return out;
}

// Fetches the first 1024 bytes of each message's text part, still in its transfer encoding.
// BODY.PEEK leaves the messages unread.
std::map<std::uint32_t, std::string> imap_fetch_snippets(ImapClient& client, const std::vector<FetchedHeader>& headers,
                                                         const std::function<void()>& while_waiting) {
  bool waited = false;
  // The callback goes along with every command, but the flag lets it run once at most, however
  // many groups there are.
  const std::function<void()> wait_once = [&] {
    if (waited) return;
    waited = true;
    if (while_waiting) while_waiting();
  };
  // A section number applies to all UIDs of a command, so messages are grouped by the path of
  // their text part. With UIDs 5 and 7 at {1} and 9 at {1, 2}, two commands are sent, for sections
  // 1 and 1.2.
  std::map<std::vector<std::uint32_t>, std::vector<std::uint32_t>> groups;
  for (const auto& header : headers) {
    if (header.text_part) groups[header.text_part->path].push_back(header.uid);
  }
  std::map<std::uint32_t, std::string> snippets;
  for (const auto& [path, uids] : groups) {
    std::string section;
    for (auto number : path) {
      if (!section.empty()) section.push_back('.');
      section += std::to_string(number);
    }
    auto responses =
        client.command("UID FETCH " + uid_set(uids) + " (UID BODY.PEEK[" + section + "]<0.1024>)", wait_once);
    // Snippets are optional: a failed group is traced and its messages are merely missing from the
    // map, while the other groups are still tried.
    if (!responses) {
      tools::trace_note_line("mail", "выжимки не получены: " + classify_imap_error(responses.error().text));
      continue;
    }
    // A partial fetch is answered as "BODY[1]<0>", hence the prefix search. The closing bracket
    // keeps section 1 from matching "BODY[1.2]".
    const std::string key = "BODY[" + section + "]";
    for (const auto& response : *responses) {
      auto data = fetch_data(response);
      if (!data) continue;
      auto uid = data->uid();
      const ImapValue* body = data->find_prefix(key);
      if (uid && body != nullptr && body->is_text()) snippets[*uid] = body->text;
    }
  }
  // Covers the case that no command ran the callback, for instance when no message has a text
  // part.
  wait_once();
  return snippets;
}

// Gets the whole message in one literal. With a reader, the bytes can be worked on while they
// arrive, and the full text is still returned at the end.
std::expected<std::string, base::Failure> imap_fetch_full(ImapClient& client, std::uint32_t uid,
                                                          const LiteralReader* literal_reader) {
  const std::string line = "UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])";
  auto responses =
      literal_reader != nullptr ? client.command_reading_literals(line, *literal_reader) : client.command(line);
  if (!responses) return std::unexpected(classify(responses.error()));
  for (auto& response : *responses) {
    auto data = fetch_data(response);
    if (!data) continue;
    if (const ImapValue* body = data->find("BODY[]"); body != nullptr && body->is_text()) {
      // The responses are owned here and not const, so the cast is valid; moving the text avoids a
      // second copy of a possibly large message.
      return std::move(const_cast<ImapValue*>(body)->text);
    }
  }
  return std::unexpected(base::not_found("Письмо " + std::to_string(uid) + " не найдено в этой папке"));
}

namespace {

std::string section_of(const std::vector<std::uint32_t>& path) {
  std::string section;
  for (const auto number : path) {
    if (!section.empty()) section.push_back('.');
    section += std::to_string(number);
  }
  return section;
}

// `node` points into the BodyNode tree, which must outlive the plan. Nested multiparts have an
// entry too, with `fetched` false.
struct LeafPlan {
  const BodyNode* node;
  std::vector<std::uint32_t> path;
  bool fetched;
};

// Every node below the root with its section path, leaves marked fetched while they fit the budget.
void plan_sections(const BodyNode& node, std::vector<std::uint32_t> path, std::uint64_t part_limit,
                   std::uint64_t& budget, std::vector<LeafPlan>& plan) {
  if (node.kind == BodyNode::Kind::multipart) {
    // A nested multipart gets an entry ahead of its children because its own header is needed to
    // rebuild the message. The root gets none: its header is the message's.
    if (!path.empty()) plan.push_back(LeafPlan{&node, path, false});
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      auto child = path;
      child.push_back(static_cast<std::uint32_t>(i + 1));
      plan_sections(node.children[i], std::move(child), part_limit, budget, plan);
    }
    return;
  }
  if (path.empty()) path.push_back(1);  // the body of a message that is no multipart
  // Parts are taken in order, not by best fit. With a part limit of 100 and a budget of 150, sizes
  // 90, 80 and 50 give yes, no, yes, and 10 remain. Testing against the budget first keeps the
  // unsigned subtraction from wrapping.
  const bool fits = node.size <= part_limit && node.size <= budget;
  if (fits) budget -= node.size;
  plan.push_back(LeafPlan{&node, std::move(path), fits});
}

}  // namespace

// Works in two round trips: the first learns the structure, the second fetches the headers and the
// bodies that fit. The message is then put together again from these sections.
std::expected<PartialMessage, base::Failure> imap_fetch_without_large_parts(ImapClient& client, std::uint32_t uid,
                                                                            std::uint64_t part_limit,
                                                                            std::uint64_t budget) {
  auto shape = run(client, "UID FETCH " + std::to_string(uid) + " (UID BODYSTRUCTURE)");
  if (!shape) return std::unexpected(shape.error());
  std::optional<BodyNode> root;
  for (const auto& response : *shape) {
    auto data = fetch_data(response);
    if (!data) continue;
    if (const ImapValue* structure = data->find("BODYSTRUCTURE")) root = parse_body_structure(*structure);
  }
  if (!root) return std::unexpected(base::not_found("Письмо " + std::to_string(uid) + " не найдено в этой папке"));
  // Each body comes as one literal, and all of them in one response: both within the client's caps.
  part_limit = std::min<std::uint64_t>(part_limit, client.limits().max_literal);
  // The budget counts bodies only, so a quarter of the total is left for the headers in the same
  // response: a max_total of 100 allows 75.
  budget = std::min<std::uint64_t>(budget, client.limits().max_total / 4 * 3);
  std::vector<LeafPlan> plan;
  plan_sections(*root, {}, part_limit, budget, plan);
  // One command for the header, every part's own header and the bodies that fit.
  std::string items = "UID BODY.PEEK[HEADER]";
  const bool multipart = root->kind == BodyNode::Kind::multipart;
  for (const auto& entry : plan) {
    const std::string section = section_of(entry.path);
    // Only parts of a multipart have a MIME header of their own; for a single-part message
    // BODY[HEADER] already holds it.
    if (multipart) items += " BODY.PEEK[" + section + ".MIME]";
    if (entry.fetched) items += " BODY.PEEK[" + section + "]";
  }
  auto answer = run(client, "UID FETCH " + std::to_string(uid) + " (" + items + ")");
  if (!answer) return std::unexpected(answer.error());
  std::map<std::string, std::string> sections;
  for (auto& response : *answer) {
    auto data = fetch_data(response);
    if (!data) continue;
    if (const ImapValue* header = data->find("BODY[HEADER]"); header != nullptr && header->is_text()) {
      sections["HEADER"] = header->text;
    }
    for (const auto& entry : plan) {
      const std::string section = section_of(entry.path);
      // The keys match the requested sections, for example "2.1.MIME" and "2.1". The same keys are
      // used in the rebuild below.
      for (const std::string& key : {section + ".MIME", section}) {
        if (const ImapValue* value = data->find("BODY[" + key + "]"); value != nullptr && value->is_text()) {
          sections[key] = value->text;
        }
      }
    }
  }
  // The message again with the same structure, each part that did not fit left with its header and
  // no body, so that it is read (and its attachments numbered) as the whole message would be.
  PartialMessage partial;
  partial.bytes = sections["HEADER"];
  std::size_t next = 0;
  // Walks the tree in the order plan_sections used, with `next` as the place in the plan; a change
  // of order in one must be made in the other. For a mixed message of an alternative (two texts)
  // and a PDF, the entries are 1, 1.1, 1.2 and 2.
  const std::function<void(const BodyNode&, bool)> rebuild = [&](const BodyNode& node, bool top) {
    if (node.kind == BodyNode::Kind::multipart) {
      std::string boundary;
      for (const auto& [key, value] : node.params) {
        if (base::ascii_lower(key) == "boundary") boundary = value;
      }
      if (!top) ++next;  // the nested multipart's own entry
      for (const auto& child : node.children) {
        // Only looked at here; the call for the child moves `next` on.
        const LeafPlan& entry = plan[next];
        // The line break before "--" belongs to the delimiter, not to the body before it. A
        // section that was not answered reads as an empty string from the map.
        partial.bytes += "\r\n--" + boundary + "\r\n" + sections[section_of(entry.path) + ".MIME"];
        rebuild(child, false);
      }
      partial.bytes += "\r\n--" + boundary + "--\r\n";
      return;
    }
    const LeafPlan& entry = plan[next++];
    if (entry.fetched) partial.bytes += sections[section_of(entry.path)];
    // Attachments are recorded whether fetched or not, in message order. The size is that of the
    // encoded body, so the base64 mark goes with it.
    if (is_listed_attachment(*entry.node)) {
      partial.attachments.push_back(
          ListedPart{!entry.fetched, entry.node->size, base::ascii_lower(entry.node->encoding) == "base64"});
    }
  };
  rebuild(*root, true);
  return partial;
}

// Adds or removes one flag and leaves the others alone: "+FLAGS (\Seen)" marks as read, "-FLAGS
// (\Seen)" as unread.
std::expected<void, base::Failure> imap_uid_store(ImapClient& client, const std::vector<std::uint32_t>& uids,
                                                  std::string_view flag, bool add) {
  auto done = run(client, "UID STORE " + uid_set(uids) + " " + (add ? "+" : "-") + "FLAGS (" + std::string(flag) + ")");
  if (!done) return std::unexpected(done.error());
  return {};
}

// Tries UID MOVE first, which a server need not support, and otherwise copies and then flags the
// originals \Deleted. No expunge is sent here, so in that case the originals stay in the folder
// with the flag.
std::expected<void, base::Failure> imap_move_by_uid(ImapClient& client, const std::vector<std::uint32_t>& uids,
                                                    std::string_view target_wire_name) {
  const std::string set = uid_set(uids);
  auto quoted = quote_mailbox(target_wire_name);
  std::string error;
  if (quoted) {
    auto moved = run(client, "UID MOVE " + set + " " + *quoted);
    if (moved) return {};
    error = moved.error();
  } else {
    error = quoted.error();
  }
  tools::trace_note_line("mail", "UID MOVE недоступен: " + error);
  if (!quoted) return std::unexpected(quoted.error());
  // The copy must succeed before the originals are flagged; otherwise a refused copy would leave
  // messages marked for deletion with no second copy.
  if (auto copied = run(client, "UID COPY " + set + " " + *quoted); !copied) return std::unexpected(copied.error());
  if (auto stored = run(client, "UID STORE " + set + " +FLAGS (\\Deleted)"); !stored)
    return std::unexpected(stored.error());
  return {};
}

// An empty optional is a success too: the message was stored but the server named no UID, so the
// caller must not append it again.
std::expected<std::optional<std::uint32_t>, base::Failure> imap_append(ImapClient& client,
                                                                       std::string_view target_wire_name,
                                                                       std::string_view message,
                                                                       std::string_view flags) {
  auto quoted = quote_mailbox(target_wire_name);
  if (!quoted) return std::unexpected(quoted.error());
  auto code = client.append(*quoted, flags, message);
  if (!code) return std::unexpected(classify_imap_error(code.error().text));
  // "APPENDUID <validity> <uid or range>": the first UID named.
  const std::string upper = base::ascii_upper(*code);
  if (!upper.starts_with("APPENDUID ")) return std::optional<std::uint32_t>{};
  // The search starts after the ten characters of "APPENDUID ", at the validity number. In
  // "APPENDUID 7 12:14" the next space is at 11, the rest is "12:14", and the cut at ':' leaves
  // UID 12.
  const auto second = upper.find(' ', 10);
  if (second == std::string::npos) return std::optional<std::uint32_t>{};
  std::string uid_text = upper.substr(second + 1);
  uid_text = uid_text.substr(0, uid_text.find_first_of(":, "));
  return to_u32(uid_text);
}

}  // namespace nivora::mail
