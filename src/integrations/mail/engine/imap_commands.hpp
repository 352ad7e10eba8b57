// The IMAP commands of the mail engine: folder list with roles, SELECT, STATUS, the search grammar,
// UID SEARCH / FETCH / STORE / MOVE and APPEND, each with its exact command text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/integrations/mail/mime/mime.hpp"
#include "src/integrations/mail/net/imap_client.hpp"

namespace nivora::mail {

enum class FolderRole { inbox, drafts, sent, trash, junk, archive };
[[nodiscard]] std::string_view role_text(FolderRole role);

struct MailFolder {
  std::string name;       // display name (modified UTF-7 decoded)
  std::string wire_name;  // as listed; the only name put into commands
  bool selectable = true;
  std::optional<FolderRole> role;
};

struct FolderStatus {
  std::uint32_t total = 0;
  std::uint32_t unseen = 0;
};

struct SearchCriteria {
  std::optional<std::string> sender, recipient, subject, text, since, before;
  bool has_attachments = false;
  std::optional<bool> unread;
  std::optional<bool> flagged;
};

struct SearchQuery {
  std::string text;
  bool has_attachments = false;
};

struct FetchedHeader {
  std::uint32_t uid = 0;
  std::vector<std::string> flags;
  std::string header;
  std::optional<std::string> internal_date;
  std::optional<TextPartRef> text_part;
  bool has_attachments = false;
};

[[nodiscard]] std::optional<FolderRole> folder_role_by_name(std::string_view display_name);
[[nodiscard]] std::expected<std::string, base::Failure> quote_mailbox(std::string_view wire_name);
[[nodiscard]] std::string uid_set(const std::vector<std::uint32_t>& uids);

[[nodiscard]] std::expected<std::vector<MailFolder>, base::Failure> list_imap_folders(ImapClient& client);
[[nodiscard]] std::expected<void, base::Failure> imap_select(ImapClient& client, std::string_view wire_name);
// Lets the server tell of the changes to the selected folder (new mail among them) and take them in.
[[nodiscard]] std::expected<void, base::Failure> imap_noop(ImapClient& client);
[[nodiscard]] std::expected<FolderStatus, base::Failure> imap_folder_status(ImapClient& client,
                                                                            std::string_view wire_name);
[[nodiscard]] std::expected<SearchQuery, base::Failure> build_search_query(const SearchCriteria& criteria);
[[nodiscard]] std::expected<std::string, base::Failure> parse_search_date(std::string_view text);
[[nodiscard]] std::expected<std::vector<std::uint32_t>, base::Failure> imap_uid_search(ImapClient& client,
                                                                                       std::string_view query);
[[nodiscard]] std::expected<std::vector<FetchedHeader>, base::Failure> imap_fetch_headers(
    ImapClient& client, const std::vector<std::uint32_t>& uids);
// `while_waiting` runs once, while the server answers the first snippet command (at the end when none is sent).
[[nodiscard]] std::map<std::uint32_t, std::string> imap_fetch_snippets(ImapClient& client,
                                                                       const std::vector<FetchedHeader>& headers,
                                                                       const std::function<void()>& while_waiting = {});
// `literal_reader`, when given, works on the large literals of the reply while they are received.
[[nodiscard]] std::expected<std::string, base::Failure> imap_fetch_full(ImapClient& client, std::uint32_t uid,
                                                                        const LiteralReader* literal_reader = nullptr);
// A message too large to fetch whole, without the parts that do not fit: its header, every part's own
// header, and the bodies of the parts of at most `part_limit` octets while their sum stays within
// `budget`, put together again with the message's boundaries. A part left out keeps its header, so the
// message is read (and its attachments numbered) as the whole one would be.
struct ListedPart {
  bool omitted = false;
  std::uint64_t size = 0;  // octets as encoded
  bool base64 = false;
};
struct PartialMessage {
  std::string bytes;
  std::vector<ListedPart> attachments;  // the listed attachments in the reader's order
};
[[nodiscard]] std::expected<PartialMessage, base::Failure> imap_fetch_without_large_parts(ImapClient& client,
                                                                                          std::uint32_t uid,
                                                                                          std::uint64_t part_limit,
                                                                                          std::uint64_t budget);
[[nodiscard]] std::expected<void, base::Failure> imap_uid_store(ImapClient& client,
                                                                const std::vector<std::uint32_t>& uids,
                                                                std::string_view flag, bool add);
[[nodiscard]] std::expected<void, base::Failure> imap_move_by_uid(ImapClient& client,
                                                                  const std::vector<std::uint32_t>& uids,
                                                                  std::string_view target_wire_name);
[[nodiscard]] std::expected<std::optional<std::uint32_t>, base::Failure> imap_append(ImapClient& client,
                                                                                     std::string_view target_wire_name,
                                                                                     std::string_view message,
                                                                                     std::string_view flags);

// The body structure of a FETCH response as the MIME layer reads it.
[[nodiscard]] std::optional<BodyNode> parse_body_structure(const ImapValue& value);

// The header item list of the search fetch, exactly as sent.
inline constexpr std::string_view kHeaderItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO CC DATE MESSAGE-ID "
    "IN-REPLY-TO REFERENCES)])";

}  // namespace nivora::mail
