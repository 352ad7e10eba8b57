// The mailbox operations behind the email tools: folder choice, search pages with snippets, reading,
// attachments, moves and flags, each run on a kept session through the operation wrapper.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/integrations/mail/engine/session.hpp"

namespace nivora::mail {

struct FolderItem {
  std::string name;
  std::optional<std::string> role;
  std::uint32_t total = 0;
  std::uint32_t unseen = 0;
};

struct MessageSummary {
  std::string id;
  std::string folder;
  std::string subject;
  std::string from;
  std::vector<std::string> to;
  std::optional<std::string> date;
  std::string snippet;
  bool has_attachments = false;
  bool unread = false;
  bool flagged = false;
};

struct MessageList {
  std::vector<MessageSummary> messages;
  std::string folder;
  std::uint64_t total = 0;
  bool truncated = false;
  std::uint64_t examined = 0;  // positions of the match list looked at from the offset on
};

struct MoveResult {
  std::uint64_t count = 0;
  std::string folder;
};

struct ReadResult {
  ParsedMessage message;
  std::string folder;
};

[[nodiscard]] std::optional<FolderRole> folder_role_by_word(std::string_view word);
[[nodiscard]] std::expected<std::string, base::Failure> resolve_mail_folder(const std::vector<MailFolder>& folders,
                                                                            const std::optional<std::string>& argument);
[[nodiscard]] std::string folder_display_name(const std::vector<MailFolder>& folders, std::string_view wire_name);
[[nodiscard]] std::expected<void, base::Failure> select_folder(MailSession& session, const std::string& wire_name);

// Steps (run inside the wrapper).
[[nodiscard]] std::expected<MessageList, base::Failure> mailbox_search(MailSession& session,
                                                                       const std::optional<std::string>& folder,
                                                                       const SearchQuery& query, std::uint64_t offset,
                                                                       std::uint64_t limit);
[[nodiscard]] std::vector<FolderItem> mailbox_folders(MailSession& session);

// Operations: the arguments checked, then the step run through the wrapper.
[[nodiscard]] std::expected<std::vector<FolderItem>, base::Failure> mail_list_folders(
    const MailCredentials& credentials);
[[nodiscard]] std::expected<MessageList, base::Failure> mail_search(const MailCredentials& credentials,
                                                                    const std::optional<std::string>& folder,
                                                                    const SearchCriteria& criteria,
                                                                    std::uint64_t offset, std::uint64_t limit);
// A message too large to fetch whole is read without the parts that do not fit: its text and the list
// of its attachments (a part left out with its size), as the whole message would read.
[[nodiscard]] std::expected<ReadResult, base::Failure> mail_fetch_original(const MailCredentials& credentials,
                                                                           const std::optional<std::string>& folder,
                                                                           std::uint32_t uid, std::size_t text_limit);
// The message fetched whole in one literal; fails for one over the literal cap.
[[nodiscard]] std::expected<ReadResult, base::Failure> mail_fetch_whole(const MailCredentials& credentials,
                                                                        const std::optional<std::string>& folder,
                                                                        std::uint32_t uid, std::size_t text_limit);
// An attachment of a message too large to fetch whole is read from the message without its large parts;
// one of those parts gives the text that sends the user to the web mail.
[[nodiscard]] std::expected<ExtractedAttachment, base::Failure> mail_fetch_message(
    const MailCredentials& credentials, const std::optional<std::string>& folder, std::uint32_t uid,
    std::uint64_t index);
[[nodiscard]] std::expected<MoveResult, base::Failure> mail_move_messages(const MailCredentials& credentials,
                                                                          const std::optional<std::string>& folder,
                                                                          const std::vector<std::uint32_t>& uids,
                                                                          const std::string& destination);
[[nodiscard]] std::expected<std::uint64_t, base::Failure> mail_set_flags(const MailCredentials& credentials,
                                                                         const std::optional<std::string>& folder,
                                                                         const std::vector<std::uint32_t>& uids,
                                                                         std::optional<bool> seen,
                                                                         std::optional<bool> flagged);

}  // namespace nivora::mail
