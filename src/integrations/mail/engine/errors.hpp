// The mail error texts: the four prefixes, the IMAP refusal mapping and the lost-connection test.
#pragma once

#include <string>
#include <string_view>

namespace nivora::mail {

inline constexpr std::string_view kNeedsConnection = "needs_connection: ";
inline constexpr std::string_view kReauthRequired = "reauth_required: ";
inline constexpr std::string_view kProviderError = "provider_error: ";
inline constexpr std::string_view kNotFound = "not_found: ";

// An IMAP client failure's display text as a mail error text with one of three prefixes.
[[nodiscard]] std::string classify_imap_error(std::string_view display_text);
// True when the text tells of a lost connection (so the session is reopened and the step run again).
[[nodiscard]] bool is_connection_lost(std::string_view text);

}  // namespace nivora::mail
