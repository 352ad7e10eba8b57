// Classification of IMAP failures into mail error texts.
#include "src/integrations/mail/engine/errors.hpp"

#include "base/text.hpp"

namespace nivora::mail {

namespace {

// Sorts mail failures by what their text says, since an IMAP refusal arrives as plain server
// wording. Texts are folded to lower case before the search, so the words listed in the calls must
// be lower case too.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string classify_imap_error(std::string_view display_text) {
  const std::string lower = base::lower_text(display_text);
  const std::string shown(display_text);
  // Tested first, so a text that matches both lists counts as a refused login.
  if (contains_any(lower, {"authenticationfailed", "invalid credentials", "login failure", "authentication failed"})) {
    return "reauth_required: почтовый сервер не принял доступ к ящику (" + shown + ")";
  }
  if (contains_any(lower, {"nonexistent", "unknown mailbox", "no such"})) {
    return "not_found: такой папки в ящике нет (" + shown + ")";
  }
  return "provider_error: почтовый сервер ответил отказом (" + shown + ")";
}

base::Failure mail_failure(base::Failure failure) {
  // A kind that is already specific wins over the prefix.
  if (failure.kind() != base::FailureKind::other) return failure;
  const auto has_prefix = [&](std::string_view prefix) { return failure.compare(0, prefix.size(), prefix) == 0; };
  if (has_prefix(kReauthRequired) || has_prefix(kNeedsConnection)) return {failure.text(), base::FailureKind::refused};
  if (has_prefix(kNotFound)) return {failure.text(), base::FailureKind::not_found};
  // A text with "provider_error: " or no known prefix keeps the kind `other`.
  return failure;
}

bool is_connection_lost(std::string_view text) {
  const std::string lower = base::lower_text(text);
  // A plain substring test: "Connection reset by peer" matches through "connection".
  return contains_any(lower, {"connection", "соединение", "broken pipe", "eof", "os error 10054", "не ответил"});
}

}  // namespace nivora::mail
