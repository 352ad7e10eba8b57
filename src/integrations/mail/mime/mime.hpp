// Reading and writing Internet mail: header fields, readable text, snippets, attachments, the IMAP
// body structure, and the messages and drafts the agent composes. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "src/integrations/mail/arriving_bytes.hpp"

namespace nivora::mail {

inline constexpr std::uint64_t kAttachmentLimitBytes = 52'428'800;  // 50 MiB, reading and sending

// One node of a message's IMAP BODYSTRUCTURE, as far as the text finder and the attachment test need it.
struct BodyNode {
  enum class Kind { text, multipart, message, other };
  Kind kind = Kind::other;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> params;  // Content-Type parameters
  std::string encoding;                                     // transfer encoding as the server sent it
  std::optional<std::string> disposition;                   // disposition type, when sent
  std::vector<std::pair<std::string, std::string>> disposition_params;
  std::vector<BodyNode> children;  // multipart children in order
  std::uint64_t size = 0;          // a leaf's body in octets, as encoded
};

// Whether the reader lists the leaf `node` among the attachments (the rule of the MIME walk:
// an attachment, an enclosed message, or a binary part not shown inline).
[[nodiscard]] bool is_listed_attachment(const BodyNode& node);

struct TextPartRef {
  std::vector<std::uint32_t> path;
  std::optional<std::string> charset;
  std::optional<std::string> transfer_encoding;
};

struct MessageHeaders {
  std::string subject;
  std::string from;
  std::string from_address;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> references;
  std::optional<std::string> date;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
};

struct MessageAttachment {
  std::string name;
  std::string mime;
  std::uint32_t index = 0;
  std::uint64_t size = 0;
};

struct ParsedMessage {
  MessageHeaders headers;
  // The Bcc list as displayed; only a message that keeps its Bcc header has one (a stored draft).
  std::vector<std::string> bcc;
  std::string text;
  bool truncated = false;
  std::vector<MessageAttachment> attachments;
};

struct ExtractedAttachment {
  std::string name;
  std::string mime;
  std::string data;
};

[[nodiscard]] MessageHeaders parse_message_headers(std::string_view bytes);
// The header fields of the common plain forms (one line per field, no encoded words, quotes or
// comments, RFC 5322 dates) read without the MIME library, exactly as it reads them; none for
// anything else. `parse_message_headers` takes them, else the MIME library's reading below.
[[nodiscard]] std::optional<MessageHeaders> quick_message_headers(std::string_view bytes);
[[nodiscard]] MessageHeaders mime_message_headers(std::string_view bytes);
[[nodiscard]] std::string bare_address(std::string_view text);
[[nodiscard]] std::optional<TextPartRef> find_text_part(const BodyNode& root, bool accept_html);
[[nodiscard]] bool has_attachment(const BodyNode& node);
[[nodiscard]] std::string clean_text(std::string_view text);
// The same, stopping once the first `stop_after` characters of the result are settled and more follow:
// its first `stop_after` characters, and whether it is longer, are those of the whole cleaned text.
[[nodiscard]] std::string clean_text(std::string_view text, std::optional<std::size_t> stop_after);
[[nodiscard]] std::string decode_snippet(std::string_view bytes, const std::optional<std::string>& charset,
                                         const std::optional<std::string>& transfer_encoding, std::size_t limit);
// Snippet bytes that are UTF-8 text already (UTF-8 or ASCII charset, no transfer encoding): their text,
// as the MIME library would decode it; none for anything else. When the bytes end inside a character,
// that character is left out and `cut` is set: the text then stands only for a snippet that is longer
// than its limit without it. `decode_snippet` takes it, else the MIME library's decoding, which
// `mime_snippet` always uses.
struct QuickSnippet {
  std::string text;
  bool cut = false;
};
[[nodiscard]] std::optional<QuickSnippet> quick_snippet_text(std::string_view bytes, std::string_view charset,
                                                             const std::optional<std::string>& transfer_encoding);
[[nodiscard]] std::string mime_snippet(std::string_view bytes, const std::optional<std::string>& charset,
                                       const std::optional<std::string>& transfer_encoding, std::size_t limit);
[[nodiscard]] ParsedMessage parse_full_message(std::string_view bytes, std::size_t text_limit);
// The same over a message that is still arriving: the parser reads each piece as it comes and waits for
// the next, so that its work overlaps the transfer. The result equals that of the whole bytes; when the
// bytes stop coming before the end, it is the empty result.
[[nodiscard]] ParsedMessage parse_full_message(ArrivingBytes& bytes, std::size_t text_limit);
[[nodiscard]] std::expected<ExtractedAttachment, base::Failure> extract_attachment(std::string_view bytes,
                                                                                   std::uint64_t index);
[[nodiscard]] std::string safe_file_name(std::string_view name);
// Tags dropped, block elements and line breaks as line ends, entities decoded; script and style skipped.
[[nodiscard]] std::string html_to_text(std::string_view html);

// ---- composition ----

// What the agent wants to write (filled from the draft and send tools' arguments).
struct ComposeArgs {
  std::string sender;
  std::vector<std::string> recipients;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  std::vector<std::string> attachments;  // absolute paths
  std::vector<std::string> references;
  std::optional<std::string> in_reply_to;
};

struct Mailbox {
  std::optional<std::string> name;
  std::string address;
};

struct Envelope {
  std::string from;
  std::vector<std::string> to;
};

struct BuiltMessage {
  std::string bytes;
  Envelope envelope;
};

// One mailbox (an address, or a display name and an address in angle brackets); a text that holds
// several, separated by "," or ";" outside quotes, angle brackets and comments, is refused.
[[nodiscard]] std::expected<Mailbox, std::string> check_mail_address(std::string_view text);
[[nodiscard]] bool address_is_valid(std::string_view address);
// The name of an empty group ("undisclosed-recipients:;"), which names no recipient; none for any other text.
[[nodiscard]] std::optional<std::string> empty_group_name(std::string_view text);
// The entries of an address list: cut at every "," and ";" outside double quotes, angle brackets and
// parentheses, each trimmed, empty ones left out. "a@x, Boss <b@y>" gives two entries; an empty group
// keeps its closing ";" ("undisclosed-recipients:;").
[[nodiscard]] std::vector<std::string> split_address_list(std::string_view text);
[[nodiscard]] std::string attachment_content_type(std::string_view file_name);
[[nodiscard]] std::expected<BuiltMessage, std::string> build_mime_message(const ComposeArgs& args);
// The stored form of a draft: a "Bcc:" line in front when there are Bcc recipients.
[[nodiscard]] std::string draft_storage_bytes(std::string_view built, const std::vector<std::string>& bcc);
// The bytes to send and the envelope read back from a stored draft.
[[nodiscard]] std::expected<BuiltMessage, std::string> draft_envelope(std::string_view raw, std::string_view account);

}  // namespace nivora::mail
