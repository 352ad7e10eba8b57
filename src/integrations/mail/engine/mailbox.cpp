// Folder resolution and the mailbox steps of the email tools.
#include "src/integrations/mail/engine/mailbox.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "tools/trace.hpp"

namespace nivora::mail {

namespace {

// How long after its last exchange a session's selected folder is taken as up to date.
constexpr std::chrono::seconds kSelectionFresh{5};

// Flags are compared without regard to ASCII case, as IMAP treats them, so a server that answers
// \SEEN still counts as having \Seen.
bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return base::ascii_iequals(f, flag); });
}

// The wire name goes into commands and the display name into results shown to the caller; keeping
// both spares the callers a second lookup and keeps the two from being mixed up.
struct Resolved {
  std::string wire_name;
  std::string display;
};

// Message numbers here are UIDs, which mean something only within one folder. The UID commands of
// the callers therefore come after this step has succeeded, in the same session, and act on the
// folder it selected.
std::expected<Resolved, base::Failure> resolve_and_select(MailSession& session,
                                                          const std::optional<std::string>& folder) {
  auto wire = resolve_mail_folder(session.folders, folder);
  if (!wire) return std::unexpected(wire.error());
  if (auto selected = select_folder(session, *wire); !selected) return std::unexpected(selected.error());
  // The resolver gives back a wire name only, so the display name is looked up again. The fallback
  // INBOX, when the list does not hold it, is shown as it stands.
  return Resolved{*wire, folder_display_name(session.folders, *wire)};
}

}  // namespace

// The word is trimmed, stripped of leading backslashes and lowered, then compared whole with the
// table. So "\Sent" becomes "sent" and gives the sent role, while "sent items" matches no entry
// and gives nullopt.
std::optional<FolderRole> folder_role_by_word(std::string_view word) {
  std::string_view trimmed_view = word;
  std::string trimmed = std::string(base::trim_unicode_space(trimmed_view));
  while (!trimmed.empty() && trimmed.front() == '\\') trimmed.erase(trimmed.begin());
  // The table holds lower-case words only, so a word added there in capitals would never match.
  const std::string lower = base::lower_text(trimmed);
  // Built once, on the first call. No word stands under two roles, so the order of the rows does
  // not decide the result; the deleted-mail word is listed in both its spellings, with ё and with
  // е.
  static const std::pair<FolderRole, std::vector<std::string_view>> kWords[] = {
      {FolderRole::inbox, {"inbox", "входящие"}},
      {FolderRole::drafts, {"draft", "drafts", "черновики"}},
      {FolderRole::sent, {"sent", "отправленные"}},
      {FolderRole::trash, {"trash", "deleted", "корзина", "удалённые", "удаленные"}},
      {FolderRole::junk, {"junk", "spam", "спам"}},
      {FolderRole::archive, {"archive", "архив"}},
  };
  for (const auto& [role, words] : kWords) {
    if (std::find(words.begin(), words.end(), lower) != words.end()) return role;
  }
  // Not a failure: the resolver goes on to compare the word with the folder names.
  return std::nullopt;
}

// Turns what the caller typed into a wire name from the session's folder list. The steps run from
// the general to the exact: blank means the inbox, then a role word, then a display or wire name,
// and at last an error that names the folders to choose from.
std::expected<std::string, base::Failure> resolve_mail_folder(const std::vector<MailFolder>& folders,
                                                              const std::optional<std::string>& argument) {
  // A missing argument and one of spaces alone both end up as the empty string, so the default
  // below serves both.
  const std::string trimmed = argument ? std::string(base::trim_unicode_space(*argument)) : std::string();
  if (trimmed.empty()) {
    for (const auto& folder : folders) {
      if (folder.role == FolderRole::inbox) return folder.wire_name;
    }
    // INBOX is the name IMAP reserves for the primary mailbox, so it can be selected even when no
    // listed folder carries the inbox role.
    return std::string("INBOX");
  }
  // Checked after trimming, so only a break left inside the name counts. It also keeps such breaks
  // out of the error text below, which repeats the name.
  if (trimmed.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(std::string("not_found: в имени папки не бывает переводов строки"));
  }
  // Roles come before names: "trash" finds the folder with the trash role whatever it is called in
  // the account. When no folder has that role, the search falls through to the names, so a plain
  // folder called "Spam" is still found by its own name.
  if (auto role = folder_role_by_word(trimmed)) {
    for (const auto& folder : folders) {
      // Here role holds a value, so a folder without a role compares unequal and is passed over.
      if (folder.role == role) return folder.wire_name;
    }
  }
  for (const auto& folder : folders) {
    // The display name matches regardless of ASCII case, the wire name only exactly. The first
    // folder in list order wins.
    if (base::ascii_iequals(folder.name, trimmed) || folder.wire_name == trimmed) return folder.wire_name;
  }
  std::string available;
  for (const auto& folder : folders) {
    // A folder that cannot be selected is no use as a suggestion, so the error text leaves it out.
    if (!folder.selectable) continue;
    if (!available.empty()) available += ", ";
    available += folder.name;
  }
  return std::unexpected("not_found: папки «" + trimmed + "» в ящике нет. Есть: " + available);
}

// Falls back to the wire name itself, so the result is still usable for a folder that is not in
// the list.
std::string folder_display_name(const std::vector<MailFolder>& folders, std::string_view wire_name) {
  for (const auto& folder : folders) {
    if (folder.wire_name == wire_name) return folder.name;
  }
  return std::string(wire_name);
}

// Keeps session.selected_folder in step with the server: it is set only after a SELECT succeeded
// and cleared after any failure here, so the next call then selects afresh instead of trusting a
// stale name.
std::expected<void, base::Failure> select_folder(MailSession& session, const std::string& wire_name) {
  // A server takes in mail that arrived in the selected folder only when a command lets it tell of it,
  // and a search or fetch does not (Dovecot searches the folder as it last told it): the folder the
  // session spoke in a moment ago is brought up to date with a NOOP, one it last spoke in some seconds
  // ago is selected again.
  if (session.selected_folder == wire_name && mail_session_now() - session.last_used < kSelectionFresh) {
    if (auto refreshed = imap_noop(*session.connection); !refreshed) {
      // After a failed NOOP the state of the connection is unknown, so the shortcut above must not
      // be taken again on the strength of the old name.
      session.selected_folder.reset();
      return refreshed;
    }
    return {};
  }
  auto selected = imap_select(*session.connection, wire_name);
  if (!selected) {
    // In IMAP a failed SELECT leaves no folder selected, not the former one, so the old name has
    // to go as well.
    session.selected_folder.reset();
    return selected;
  }
  session.selected_folder = wire_name;
  return {};
}

// Runs the query in the folder and builds one page of summaries from the UIDs it returns, starting
// at offset in their order. The caller gets the next page by adding list.examined, not the number
// of messages shown, to offset.
std::expected<MessageList, base::Failure> mailbox_search(MailSession& session, const std::optional<std::string>& folder,
                                                         const SearchQuery& query, std::uint64_t offset,
                                                         std::uint64_t limit) {
  auto resolved = resolve_and_select(session, folder);
  if (!resolved) return std::unexpected(resolved.error());
  auto uids = imap_uid_search(*session.connection, query.text);
  if (!uids) return std::unexpected(uids.error());
  MessageList list;
  list.folder = resolved->display;
  // Counts the hits of the server's query, before the attachment filter, which is applied here
  // from the fetched body structure.
  list.total = uids->size();
  // The filter will drop some candidates, so four times the limit is looked at: limit 20 gives 80.
  // The comparison with UINT64_MAX / 4 keeps the multiplication from wrapping round to a small
  // number.
  std::uint64_t n = query.has_attachments ? (limit > UINT64_MAX / 4 ? UINT64_MAX : limit * 4) : limit;
  // Keeps the window between 1 and 200 messages. A limit of 100 with the filter asks for 400 and
  // gets 200, and a page never shows more than 200 messages however large the limit; the truncated
  // mark then tells of the rest.
  const std::uint64_t window = n == 0 ? 1 : std::min<std::uint64_t>(n, 200);
  std::vector<std::uint32_t> wanted;
  // An offset at or past the end leaves wanted empty, which gives an empty page and not an error.
  // The end is clamped to the total because the iterators below must stay inside the list.
  if (offset < list.total) {
    const std::uint64_t end = std::min<std::uint64_t>(list.total, offset + window);
    wanted.assign(uids->begin() + static_cast<std::ptrdiff_t>(offset),
                  uids->begin() + static_cast<std::ptrdiff_t>(end));
  }
  auto headers = imap_fetch_headers(*session.connection, wanted);
  if (!headers) return std::unexpected(headers.error());
  // Positions are counted as examined, so that the next page starts right after the last message
  // looked at: the attachment filter then neither skips nor repeats a message. Which records become
  // summaries is known from the headers alone; their header fields are read while the server answers
  // the snippet fetch.
  std::map<std::uint32_t, const FetchedHeader*> by_uid;
  // The lookup by UID lets the loop below follow the order of the search, whatever order the
  // records came in. The map and shown hold pointers into *headers, so that vector must not grow
  // or be reassigned while they are in use.
  for (const auto& header : *headers) by_uid[header.uid] = &header;
  std::vector<const FetchedHeader*> shown;
  std::uint64_t examined = 0;
  for (std::size_t position = 0; position < wanted.size(); ++position) {
    auto found = by_uid.find(wanted[position]);
    // A UID without a record, such as a message removed between search and fetch, is passed over
    // like one that fails the filter. Both count as examined, or the next page would start on them
    // again.
    if (found == by_uid.end() || (query.has_attachments && !found->second->has_attachments)) {
      examined = position + 1;
      continue;
    }
    // Leaves before examined is advanced, so the message in hand opens the next page. With limit 2
    // and attachments at positions 1, 4 and 5, the page shows 1 and 4, stops at 5 with examined at
    // 5, and the next offset lands on that message.
    if (shown.size() >= limit) break;
    shown.push_back(found->second);
    examined = position + 1;
  }
  std::vector<MessageHeaders> fields;
  // The callback runs once even when no snippet command is sent, so fields is complete when the
  // call returns. The loop below depends on that, since it indexes fields by the position in
  // shown.
  const auto snippets = imap_fetch_snippets(*session.connection, *headers, [&] {
    fields.reserve(shown.size());
    for (const FetchedHeader* header : shown) fields.push_back(parse_message_headers(header->header));
  });
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const FetchedHeader& header = *shown[i];
    MessageSummary summary;
    summary.id = std::to_string(header.uid);
    summary.folder = resolved->display;
    summary.subject = std::move(fields[i].subject);
    summary.from = std::move(fields[i].from);
    summary.to = std::move(fields[i].to);
    // The date from the message's own header is preferred; the server's internal date stands in
    // when that header gave none.
    summary.date = fields[i].date ? std::move(fields[i].date) : header.internal_date;
    // A snippet arrives still encoded, and the charset and transfer encoding needed to decode it
    // come from text_part, so without that part the summary stays without one.
    if (auto it = snippets.find(header.uid); it != snippets.end() && header.text_part) {
      summary.snippet = decode_snippet(it->second, header.text_part->charset, header.text_part->transfer_encoding, 200);
    }
    summary.has_attachments = header.has_attachments;
    // IMAP has no flag for unread mail; it is the absence of \Seen.
    summary.unread = !has_flag(header.flags, "\\Seen");
    summary.flagged = has_flag(header.flags, "\\Flagged");
    list.messages.push_back(std::move(summary));
  }
  list.examined = examined;
  // True while hits lie beyond the part examined: with 50 hits, offset 40 and 10 examined it is
  // false, with 9 examined it is true.
  list.truncated = list.total > offset + examined;
  return list;
}

// Asks the server for the counts of one folder after another. A failed STATUS does not end the
// list: the folder is kept without counts taken from the server, and the caller has to look at the
// connection to learn whether it broke.
std::vector<FolderItem> mailbox_folders(MailSession& session) {
  std::vector<FolderItem> items;
  for (const auto& folder : session.folders) {
    if (!folder.selectable) continue;
    FolderItem item;
    item.name = folder.name;
    if (folder.role) item.role = std::string(role_text(*folder.role));
    if (auto status = imap_folder_status(*session.connection, folder.wire_name)) {
      item.total = status->total;
      item.unseen = status->unseen;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::expected<std::vector<FolderItem>, base::Failure> mail_list_folders(const MailCredentials& credentials) {
  return with_mail_session<std::vector<FolderItem>>(
      credentials, [](MailSession& session) -> std::expected<std::vector<FolderItem>, base::Failure> {
        // Failures of single folders are swallowed in this call, so the check of the connection
        // has to come after it; before it, a break during the listing would go unnoticed.
        auto items = mailbox_folders(session);
        // A folder list whose connection broke while it ran counts as a lost connection.
        if (session.connection->broken())
          return std::unexpected(std::string("provider_error: Connection lost while listing folders"));
        return items;
      });
}

// The query is built before a session is asked for, so criteria that cannot be turned into a query
// fail without any exchange with the server.
std::expected<MessageList, base::Failure> mail_search(const MailCredentials& credentials,
                                                      const std::optional<std::string>& folder,
                                                      const SearchCriteria& criteria, std::uint64_t offset,
                                                      std::uint64_t limit) {
  auto query = build_search_query(criteria);
  if (!query) return std::unexpected(query.error());
  return with_mail_session<MessageList>(
      credentials, [&](MailSession& session) { return mailbox_search(session, folder, *query, offset, limit); });
}

namespace {

// A part of a message too large to fetch whole is left out of it (its body stays on the server).
constexpr std::uint64_t kPartLimit = kAttachmentLimitBytes / 3 * 4 + (1u << 20);  // 50 MiB, base64-encoded
// Parts that each keep within kPartLimit are still left out once their sum would pass this 100 MiB
// budget.
constexpr std::uint64_t kPartBudget = 100u << 20;                                 // within one response

// The case is recognised by the wording of the error alone. If that text changes where the error
// is made, the callers stop falling back to the partial fetch and return the error instead.
bool too_large_to_fetch(const std::string& error) {
  return error.find("literal too large") != std::string::npos;
}

// The size a reader sees of a part left out: for base64, without its line ends (lines of 76
// characters, as mail writers wrap it) and decoded.
std::uint64_t decoded_size(const ListedPart& part) {
  // Each full line takes 78 octets, 76 characters and CRLF, and every 4 characters hold 3 bytes:
  // 7800 octets give 7600 characters and 5700 bytes. Multiplying by 76 first keeps the integer
  // division from losing precision. Padding is not taken off, so the result is an estimate; for
  // other encodings the encoded size is used as it is.
  return part.base64 ? part.size * 76 / 78 / 4 * 3 : part.size;
}

// The second attempt after a whole fetch was refused for its size. It asks for a session of its
// own, so it resolves and selects the folder again and does not rely on what the first attempt
// left selected.
std::expected<PartialMessage, base::Failure> fetch_partial(const MailCredentials& credentials,
                                                           const std::optional<std::string>& folder, std::uint32_t uid,
                                                           std::string* display) {
  tools::trace_note_line("mail",
                         "письмо " + std::to_string(uid) + " больше, чем читается целиком: читаю без больших частей");
  return with_mail_session<PartialMessage>(
      credentials, [&](MailSession& session) -> std::expected<PartialMessage, base::Failure> {
        auto resolved = resolve_and_select(session, folder);
        if (!resolved) return std::unexpected(resolved.error());
        // Written before the fetch, so it can be filled in even when the fetch then fails; the
        // caller reads it only on success. A caller with no use for the name passes null.
        if (display != nullptr) *display = resolved->display;
        return imap_fetch_without_large_parts(*session.connection, uid, kPartLimit, kPartBudget);
      });
}

}  // namespace

// Tries the whole message first and turns to the partial one only when the size was the obstacle.
// Success and every other failure are returned as they came, so a lost connection, for one, does
// not start a second fetch here.
std::expected<ReadResult, base::Failure> mail_fetch_original(const MailCredentials& credentials,
                                                             const std::optional<std::string>& folder,
                                                             std::uint32_t uid, std::size_t text_limit) {
  auto whole = mail_fetch_whole(credentials, folder, uid, text_limit);
  if (whole || !too_large_to_fetch(whole.error())) return whole;
  // Too large to fetch whole (a huge attachment): the text and the list of attachments all the same,
  // without the parts that do not fit.
  std::string display;
  auto partial = fetch_partial(credentials, folder, uid, &display);
  if (!partial) return std::unexpected(partial.error());
  ParsedMessage message = parse_full_message(partial->bytes, text_limit);
  // The two lists are matched by position, which makes sense only when they are equally long.
  // Otherwise the sizes found by the parser are kept, so that no size is put on the wrong
  // attachment.
  if (message.attachments.size() == partial->attachments.size()) {
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      // The body of an omitted part is not in the bytes that were parsed, so its size has to come
      // from the body structure the server listed.
      if (partial->attachments[i].omitted) message.attachments[i].size = decoded_size(partial->attachments[i]);
    }
  }
  return ReadResult{std::move(message), display};
}

// Fetches and parses within one session. The state of the early parse is declared inside the
// callback, so each run of it starts with none.
std::expected<ReadResult, base::Failure> mail_fetch_whole(const MailCredentials& credentials,
                                                          const std::optional<std::string>& folder, std::uint32_t uid,
                                                          std::size_t text_limit) {
  return with_mail_session<ReadResult>(credentials,
                                       [&](MailSession& session) -> std::expected<ReadResult, base::Failure> {
                                         auto resolved = resolve_and_select(session, folder);
                                         if (!resolved) return std::unexpected(resolved.error());
                                         // The message is parsed while it arrives: the parser keeps pace with the
                                         // server, and little is left to do after the last byte. The early result
                                         // counts only for the literal that the fetch returns as the message (the same
                                         // bytes in the same place); otherwise the bytes are parsed now.
                                         std::optional<ParsedMessage> early;
                                         const char* early_bytes = nullptr;
                                         std::size_t early_size = 0;
                                         const LiteralReader parse_on_arrival = [&](ArrivingBytes& arriving) {
                                           // Only the first literal handed over is parsed;
                                           // early_bytes doubles as the mark that this has
                                           // happened.
                                           if (early_bytes != nullptr) return;
                                           early_bytes = arriving.data();
                                           early_size = arriving.size();
                                           early = parse_full_message(arriving, text_limit);
                                         };
                                         // The reader captures local variables by reference and is
                                         // passed by address, so it may be used only until this
                                         // call returns.
                                         auto bytes = imap_fetch_full(*session.connection, uid, &parse_on_arrival);
                                         if (!bytes) return std::unexpected(bytes.error());
                                         // Comparing addresses works only as long as the received
                                         // buffer reaches bytes without being copied. After a copy
                                         // the addresses differ and the message is parsed again
                                         // below: slower, but with no risk of returning the parse
                                         // of another literal.
                                         if (early && early_bytes == bytes->data() && early_size == bytes->size()) {
                                           return ReadResult{std::move(*early), resolved->display};
                                         }
                                         // Also the path for a message whose literal was never
                                         // handed to the reader, since only large ones are.
                                         return ReadResult{parse_full_message(*bytes, text_limit), resolved->display};
                                       });
}

// Returns one attachment, counted from 1. It is cut out of the whole message where that can be
// fetched, otherwise out of the partial one, in which the numbering is the same because omitted
// parts keep their headers.
std::expected<ExtractedAttachment, base::Failure> mail_fetch_message(const MailCredentials& credentials,
                                                                     const std::optional<std::string>& folder,
                                                                     std::uint32_t uid, std::uint64_t index) {
  auto whole = with_mail_session<ExtractedAttachment>(
      credentials, [&](MailSession& session) -> std::expected<ExtractedAttachment, base::Failure> {
        auto resolved = resolve_and_select(session, folder);
        if (!resolved) return std::unexpected(resolved.error());
        auto bytes = imap_fetch_full(*session.connection, uid);
        if (!bytes) return std::unexpected(bytes.error());
        return extract_attachment(*bytes, index);
      });
  if (whole || !too_large_to_fetch(whole.error())) return whole;
  auto partial = fetch_partial(credentials, folder, uid, nullptr);
  if (!partial) return std::unexpected(partial.error());
  // The range is checked before 1 is subtracted, since index is unsigned and 0 would wrap round.
  // An index outside the list goes on to extract_attachment, which also answers for it in the
  // whole message.
  if (index >= 1 && index <= partial->attachments.size() && partial->attachments[index - 1].omitted) {
    // An omitted attachment has no body in the partial bytes, so it is refused with its size
    // instead of being extracted as empty. The division rounds down to whole units of 1,048,576
    // bytes: 73,400,320 bytes are shown as 70.
    const std::uint64_t size = decoded_size(partial->attachments[index - 1]);
    return std::unexpected(base::too_large("Вложение больше, чем можно прочитать из почты (" +
                                           std::to_string(size / 1'048'576) + " МБ): скачайте его в веб-почте"));
  }
  return extract_attachment(partial->bytes, index);
}

// Both folders are resolved before anything is selected, so an unknown name on either side is
// reported before this code sends a command for the move.
std::expected<MoveResult, base::Failure> mail_move_messages(const MailCredentials& credentials,
                                                            const std::optional<std::string>& folder,
                                                            const std::vector<std::uint32_t>& uids,
                                                            const std::string& destination) {
  if (uids.empty()) return std::unexpected(base::bad_arguments("Нужен непустой список ids"));
  return with_mail_session<MoveResult>(credentials,
                                       [&](MailSession& session) -> std::expected<MoveResult, base::Failure> {
                                         auto source = resolve_mail_folder(session.folders, folder);
                                         if (!source) return std::unexpected(source.error());
                                         // The destination goes through the same resolver as the
                                         // source, so role words such as "archive" work for it
                                         // too.
                                         auto target = resolve_mail_folder(session.folders, destination);
                                         if (!target) return std::unexpected(target.error());
                                         // Wire names are compared, not the words typed: "trash"
                                         // and "deleted" lead to the same folder and are caught
                                         // here.
                                         if (*source == *target)
                                           return std::unexpected(std::string("Письма уже в этой папке"));
                                         // Only the source is selected, because the UIDs belong to
                                         // it; the target is merely named in the move command.
                                         if (auto selected = select_folder(session, *source); !selected)
                                           return std::unexpected(selected.error());
                                         if (auto moved = imap_move_by_uid(*session.connection, uids, *target); !moved)
                                           return std::unexpected(moved.error());
                                         // The count is the number of UIDs asked for, not a number
                                         // confirmed by the server.
                                         return MoveResult{uids.size(), folder_display_name(session.folders, *target)};
                                       });
}

// For each flag, true adds it, false removes it and no value leaves it untouched. Empty input is
// turned down before a session is asked for.
std::expected<std::uint64_t, base::Failure> mail_set_flags(const MailCredentials& credentials,
                                                           const std::optional<std::string>& folder,
                                                           const std::vector<std::uint32_t>& uids,
                                                           std::optional<bool> seen, std::optional<bool> flagged) {
  if (uids.empty()) return std::unexpected(base::bad_arguments("Нужен непустой список ids"));
  if (!seen && !flagged) return std::unexpected(base::bad_arguments("Нужен хотя бы один признак: seen или flagged"));
  return with_mail_session<std::uint64_t>(
      credentials, [&](MailSession& session) -> std::expected<std::uint64_t, base::Failure> {
        auto resolved = resolve_and_select(session, folder);
        if (!resolved) return std::unexpected(resolved.error());
        // Each flag is sent as a command of its own, \Seen first. When the second one fails the
        // error is returned, though the first change has already been made on the server.
        if (seen) {
          if (auto stored = imap_uid_store(*session.connection, uids, "\\Seen", *seen); !stored)
            return std::unexpected(stored.error());
        }
        if (flagged) {
          if (auto stored = imap_uid_store(*session.connection, uids, "\\Flagged", *flagged); !stored) {
            return std::unexpected(stored.error());
          }
        }
        // Counts the UIDs passed in, whether or not their flags really changed.
        return static_cast<std::uint64_t>(uids.size());
      });
}

}  // namespace nivora::mail
