// Classification of IMAP failures into mail error texts.
#include "src/integrations/mail/engine/errors.hpp"

#include "base/text.hpp"

namespace nivora::mail {

namespace {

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
  if (contains_any(lower, {"authenticationfailed", "invalid credentials", "login failure", "authentication failed"})) {
    return "reauth_required: почтовый сервер не принял доступ к ящику (" + shown + ")";
  }
  if (contains_any(lower, {"nonexistent", "unknown mailbox", "no such"})) {
    return "not_found: такой папки в ящике нет (" + shown + ")";
  }
  return "provider_error: почтовый сервер ответил отказом (" + shown + ")";
}

bool is_connection_lost(std::string_view text) {
  const std::string lower = base::lower_text(text);
  return contains_any(lower, {"connection", "соединение", "broken pipe", "eof", "os error 10054", "не ответил"});
}

}  // namespace nivora::mail
