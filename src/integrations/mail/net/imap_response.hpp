// IMAP server responses: reading one response with its literals, and parsing it into values.
// Every read and parse is bounded by size caps, so a hostile server cannot make it hold more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/integrations/mail/net/mail_stream.hpp"

namespace nivora::mail {

struct ResponseLimits {
  std::size_t max_line = 1 << 20;       // text between literals
  std::size_t max_literal = 96u << 20;  // one literal (a 50 MiB attachment, encoded, fits)
  std::size_t max_total = 128u << 20;   // one whole response
  std::size_t max_literals = 100'000;
  std::size_t max_depth = 48;  // nested lists
  std::size_t max_values = 2'000'000;
};

// One response as read: its text, with a NUL byte standing where each literal was, and the literals.
struct RawResponse {
  std::string text;
  std::vector<std::string> literals;
};

struct ImapValue {
  enum class Kind { atom, string, nil, list };
  Kind kind = Kind::nil;
  std::string text;  // atom or string bytes
  std::vector<ImapValue> items;

  [[nodiscard]] bool is_list() const { return kind == Kind::list; }
  [[nodiscard]] bool is_text() const { return kind == Kind::atom || kind == Kind::string; }
  // Atom compared without ASCII case.
  [[nodiscard]] bool is_atom(std::string_view word) const;
};

struct ImapResponse {
  enum class Type { untagged, tagged, continuation };
  Type type = Type::untagged;
  std::string tag;                // tagged responses
  std::string status;             // "OK", "NO", "BAD", "BYE", "PREAUTH" (upper case), empty for data responses
  std::string code;               // the bracketed response code without brackets, for status responses
  std::string text;               // the human text of a status or continuation response
  std::vector<ImapValue> values;  // data responses: every value after "*"
};

// Reads one response: a line, and each literal it announces with the rest of the line after it. A
// literal reader, when given, works on each large literal while it is received.
[[nodiscard]] std::expected<RawResponse, std::string> read_raw_response(BufferedReader& reader,
                                                                        const ResponseLimits& limits = {},
                                                                        const LiteralReader* literal_reader = nullptr);
// Parses a response read as above. Fails on malformed syntax or a cap exceeded.
[[nodiscard]] std::expected<ImapResponse, std::string> parse_response(const RawResponse& raw,
                                                                      const ResponseLimits& limits = {});
// The same, moving the literals (a whole message, megabytes) into the values instead of copying them.
[[nodiscard]] std::expected<ImapResponse, std::string> parse_response(RawResponse&& raw,
                                                                      const ResponseLimits& limits = {});

// Parses a whole byte buffer of responses one after another; for the fuzz target and tests.
[[nodiscard]] std::vector<std::expected<ImapResponse, std::string>> parse_all_responses(std::string_view bytes,
                                                                                        const ResponseLimits& limits);

// IMAP modified UTF-7 (RFC 3501, 5.1.3) to UTF-8; a malformed name comes back unchanged.
[[nodiscard]] std::string decode_modified_utf7(std::string_view name);

// "17-Jul-1996 02:44:25 -0700" as "1996-07-17T02:44:25-07:00"; none when unreadable.
[[nodiscard]] std::optional<std::string> internal_date_rfc3339(std::string_view text);

}  // namespace nivora::mail
