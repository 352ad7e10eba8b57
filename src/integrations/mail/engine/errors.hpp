// The mail error texts: the four prefixes, the IMAP refusal mapping and the lost-connection test.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace nivora::mail {

inline constexpr std::string_view kNeedsConnection = "needs_connection: ";
inline constexpr std::string_view kReauthRequired = "reauth_required: ";
inline constexpr std::string_view kProviderError = "provider_error: ";
inline constexpr std::string_view kNotFound = "not_found: ";

// An IMAP client failure's display text as a mail error text with one of three prefixes.
[[nodiscard]] std::string classify_imap_error(std::string_view display_text);
// True when the text tells of a lost connection (so the session is reopened and the step run again).
[[nodiscard]] bool is_connection_lost(std::string_view text);
// A mail failure with the kind its prefix names, unless it already has a more specific one (a stop, a
// time-out, a message that is not there): a mailbox that refused the access or is not connected is a
// refusal, a folder not in the mailbox is not found. The prefix is the mail error's own kind, which the
// connection records keep too; the reply's code comes from it instead of from the words after it.
[[nodiscard]] base::Failure mail_failure(base::Failure failure);

}  // namespace nivora::mail
