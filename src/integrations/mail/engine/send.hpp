// Sending by SMTP (a composed message or a stored draft) with the after-send tidying, and storing drafts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/integrations/mail/engine/session.hpp"
#include "src/integrations/mail/mime/mime.hpp"

namespace nivora::mail {

// Declares the send and draft-saving calls with the records they return: a send gives back who was
// addressed and how the after-send tidying went, a saved draft its folder, preview and id. The
// tidying flags may be false on a successful send, since delivery alone decides success.
struct SendOutcome {
  std::vector<std::string> recipients;
  std::optional<std::string> message_id;
  bool draft_removed = false;
  bool saved_to_sent = false;
};

struct DraftSaved {
  std::string folder;
  std::string preview;
  // Empty when the append reported no uid, so a caller must check it before passing it to
  // mail_send as draft_uid.
  std::optional<std::uint32_t> draft_id;
};

// Asked right before the SMTP transaction starts; true stops the send.
using StopCheck = std::function<bool()>;

[[nodiscard]] std::expected<void, base::Failure> smtp_deliver(const Endpoint& endpoint,
                                                              const MailCredentials& credentials,
                                                              const BuiltMessage& message);
[[nodiscard]] std::expected<SendOutcome, base::Failure> mail_send(const MailCredentials& credentials,
                                                                  std::optional<std::uint32_t> draft_uid,
                                                                  const std::optional<ComposeArgs>& compose,
                                                                  const StopCheck& stopped = {});
[[nodiscard]] std::expected<DraftSaved, base::Failure> mail_save_draft(const MailCredentials& credentials,
                                                                       const ComposeArgs& compose);
[[nodiscard]] std::string draft_preview(const ComposeArgs& compose);

// Holds as worded because the stop is checked before smtp_deliver; a stop asked for later does not
// interrupt the send.
inline constexpr std::string_view kSendStopped = "Отправка остановлена пользователем; письмо не отправлено";

}  // namespace nivora::mail
