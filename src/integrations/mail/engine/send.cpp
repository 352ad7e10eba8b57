// mail_send, smtp_deliver, the after-send step and draft storing.
#include "src/integrations/mail/engine/send.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/integrations/mail/engine/mailbox.hpp"
#include "src/integrations/mail/net/smtp_client.hpp"
#include "tools/trace.hpp"

namespace nivora::mail {

namespace {

// Sends a letter over SMTP and stores drafts over IMAP. A send first gets its bytes and envelope,
// from a stored draft or from freshly built fields, then delivers them with no session lock held.
// After delivery a separate session run files a copy in Sent and moves the draft to trash,
// reporting through a shared AfterSend record. A failure up to and during delivery fails the call;
// a later one is only traced. Folders are found by role, the first match in list order winning.
const MailFolder* first_with_role(const std::vector<MailFolder>& folders, FolderRole role) {
  for (const auto& folder : folders) {
    if (folder.role == role) return &folder;
  }
  return nullptr;
}

// In-out record for finish_after_send: the first three fields are its input, the last two report
// what was done and keep their values when a later part fails. If the copy is appended but the
// draft move fails, saved_to_sent is true and draft_removed false.
struct AfterSend {
  bool provider_host = false;
  // Borrowed from the BuiltMessage in mail_send, which must outlive the session step.
  const std::string* bytes = nullptr;
  std::optional<std::uint32_t> draft_uid;
  bool saved_to_sent = false;
  bool draft_removed = false;
};

std::expected<void, base::Failure> finish_after_send(MailSession& session, AfterSend& context) {
  if (!context.provider_host) {
    if (const MailFolder* sent = first_with_role(session.folders, FolderRole::sent)) {
      auto appended = imap_append(*session.connection, sent->wire_name, *context.bytes, "\\Seen");
      if (!appended) return std::unexpected(appended.error());
      context.saved_to_sent = true;
      // The recorded selection is dropped after the mailbox changes, so a later step cannot take
      // an old one for current.
      session.selected_folder.reset();
    }
  }
  if (context.draft_uid) {
    const MailFolder* drafts = first_with_role(session.folders, FolderRole::drafts);
    const MailFolder* trash = first_with_role(session.folders, FolderRole::trash);
    // Both folders are needed: the draft is moved to trash rather than erased, so without a trash
    // folder it stays where it is, with no error.
    if (drafts != nullptr && trash != nullptr) {
      const std::string trash_name = trash->wire_name;
      // An IMAP uid has meaning only within its folder, so drafts must be selected before the move
      // by uid.
      if (auto selected = select_folder(session, drafts->wire_name); !selected)
        return std::unexpected(selected.error());
      if (auto moved = imap_move_by_uid(*session.connection, {*context.draft_uid}, trash_name); !moved) {
        return std::unexpected(moved.error());
      }
      context.draft_removed = true;
      session.selected_folder.reset();
    }
  }
  return {};
}

std::expected<std::string, base::Failure> fetch_stored_draft(MailSession& session, std::uint32_t uid) {
  const MailFolder* drafts = first_with_role(session.folders, FolderRole::drafts);
  if (drafts == nullptr) return std::unexpected(std::string("not_found: в ящике нет папки «Черновики»"));
  if (auto selected = select_folder(session, drafts->wire_name); !selected) return std::unexpected(selected.error());
  return imap_fetch_full(*session.connection, uid);
}

// The folder with the drafts role is preferred. Without one the lookup goes by the name
// «Черновики», and whatever error that gives is replaced by the not_found text.
std::expected<DraftSaved, base::Failure> append_draft(MailSession& session, const std::string& bytes,
                                                      const std::string& preview) {
  std::string target;
  if (const MailFolder* drafts = first_with_role(session.folders, FolderRole::drafts)) {
    target = drafts->wire_name;
  } else {
    auto resolved = resolve_mail_folder(session.folders, std::string("Черновики"));
    if (!resolved) return std::unexpected(std::string("not_found: в ящике нет папки «Черновики»"));
    target = *resolved;
  }
  auto uid = imap_append(*session.connection, target, bytes, "\\Draft \\Seen");
  if (!uid) return std::unexpected(uid.error());
  session.selected_folder.reset();
  return DraftSaved{folder_display_name(session.folders, target), preview, *uid};
}

}  // namespace

std::expected<void, base::Failure> smtp_deliver(const Endpoint& endpoint, const MailCredentials& credentials,
                                                const BuiltMessage& message) {
  SmtpSettings settings;
  settings.host = endpoint.host;
  settings.port = endpoint.port;
  settings.login = credentials.account;
  settings.secret = credentials.secret;
  settings.uses_password = credentials.uses_password;
  auto sent = smtp_send(settings, message.bytes, SmtpEnvelope{message.envelope.from, message.envelope.to});
  if (sent) return {};
  const SmtpFailure& failure = sent.error();
  if (failure.cannot_start) {
    return std::unexpected("provider_error: SMTP " + endpoint.host + " недоступен (" + failure.description + ")");
  }
  // Lowercasing lets one search match any letter case. A permanent failure described as "535 5.7.8
  // Authentication failed" becomes reauth_required; the same text on a non-permanent failure falls
  // through to the checks below.
  const std::string lower = base::ascii_lower(failure.description);
  if (failure.permanent && (lower.find("auth") != std::string::npos || lower.find("5.7") != std::string::npos)) {
    return std::unexpected("reauth_required: почтовый сервер не принял доступ к ящику (" + failure.description + ")");
  }
  if (lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos) {
    return std::unexpected(
        base::timed_out("provider_error: почтовый сервер не ответил за 30 с (" + failure.description + ")"));
  }
  const std::string not_sent = "provider_error: письмо не отправлено (" + failure.description + ")";
  if (failure.unreachable) return std::unexpected(base::timed_out(not_sent));
  return std::unexpected(not_sent);
}

// A draft_uid takes precedence and compose is then ignored; with neither, the call fails before
// any network use.
std::expected<SendOutcome, base::Failure> mail_send(const MailCredentials& credentials,
                                                    std::optional<std::uint32_t> draft_uid,
                                                    const std::optional<ComposeArgs>& compose,
                                                    const StopCheck& stopped) {
  BuiltMessage message;
  if (draft_uid) {
    auto raw = with_mail_session<std::string>(
        credentials, [&](MailSession& session) { return fetch_stored_draft(session, *draft_uid); });
    if (!raw) return std::unexpected(raw.error());
    auto built = draft_envelope(*raw, credentials.account);
    if (!built) return std::unexpected(built.error());
    message = std::move(*built);
  } else if (compose) {
    auto built = build_mime_message(*compose);
    if (!built) return std::unexpected(built.error());
    message = std::move(*built);
  } else {
    return std::unexpected(base::bad_arguments("Нужен draft_id или поля письма (recipients, subject, body)"));
  }
  auto endpoint = smtp_endpoint(credentials);
  if (!endpoint) return std::unexpected(endpoint.error());
  SendOutcome outcome;
  outcome.recipients = message.envelope.to;
  // A stop asked for while the message was prepared ends the call before anything goes out.
  if (stopped && stopped()) return std::unexpected(base::stopped(std::string(kSendStopped)));
  if (auto delivered = smtp_deliver(*endpoint, credentials, message); !delivered)
    return std::unexpected(delivered.error());
  // Read back from the finished bytes, so a stored draft and a composed letter yield the id the
  // same way.
  outcome.message_id = parse_message_headers(message.bytes).message_id;

  AfterSend context{endpoint->provider_host, &message.bytes, draft_uid};
  auto finished =
      run_with_mail_session(credentials, [&](MailSession& session) { return finish_after_send(session, context); });
  // The letter is already out here, so an error is only traced; returning it would make a
  // delivered letter look unsent and invite a second send.
  if (!finished) tools::trace_note_line("mail", "после отправки: " + finished.error());
  outcome.saved_to_sent = context.saved_to_sent;
  outcome.draft_removed = context.draft_removed;
  return outcome;
}

// Lists recipients, then cc, in one line and leaves bcc out: recipients {A, B} with cc {C} give
// "Кому: A, B, C".
std::string draft_preview(const ComposeArgs& compose) {
  std::string to;
  for (const auto* list : {&compose.recipients, &compose.cc}) {
    for (const auto& entry : *list) {
      if (!to.empty()) to += ", ";
      to += entry;
    }
  }
  return "Кому: " + to + "\nТема: " + compose.subject + "\n\n" + std::string(base::utf8_prefix(compose.body, 200));
}

std::expected<DraftSaved, base::Failure> mail_save_draft(const MailCredentials& credentials,
                                                         const ComposeArgs& compose) {
  auto built = build_mime_message(compose);
  if (!built) return std::unexpected(built.error());
  const std::string bytes = draft_storage_bytes(built->bytes, compose.bcc);
  const std::string preview = draft_preview(compose);
  // Bytes and preview are ready before the session opens, so a letter that cannot be built never
  // reaches the mailbox, and the step can run again after a reconnect without rebuilding them.
  return with_mail_session<DraftSaved>(credentials,
                                       [&](MailSession& session) { return append_draft(session, bytes, preview); });
}

}  // namespace nivora::mail
