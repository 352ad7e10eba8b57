// The email tools the agent reaches through execute_tool, and the reading of compose arguments.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/integrations/connections/credentials.hpp"
#include "src/integrations/mail/engine/mailbox.hpp"
#include "src/integrations/mail/engine/send.hpp"
#include "tools/cancel.hpp"
#include "tools/tool_registry.hpp"

namespace nivora {
class App;
}

namespace nivora::mail_tools {

using Json = nlohmann::json;

// path is the text form of the saved file's path; kind is one of "xlsx", "docx", "pdf", "image"
// and "file", as attachment_artifact_kind gives it.
struct ProducedFile {
  std::string path;
  std::string kind;
};
// value is the JSON reply. file is set by email_get_attachment alone; the other tools leave it
// empty.
struct ToolResult {
  Json value;
  std::optional<ProducedFile> file;
};

[[nodiscard]] bool is_mail_tool(std::string_view name);
// Registers the nine email tools.
void register_mail_tools(tools::ToolRegistry& registry);
// Runs one tool by name. The error is the raw one, since only the handler given to the registry
// puts it through mail::mail_failure. services is not used for email_accounts.
[[nodiscard]] std::expected<ToolResult, base::Failure> mail_tool_dispatch(
    const connections::ConnectionServices& services, std::string_view name, const Json& args,
    const tools::CancelToken* token = nullptr);
[[nodiscard]] Json mail_accounts_reply();

// A trimmed decimal UID: an optional "+", digits, at most 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_uid_text(std::string_view text);
[[nodiscard]] std::expected<std::uint32_t, base::Failure> read_message_id(const Json& args);
// Accepts a list or a single value under ids. An empty list is an error, so a successful result
// has at least one UID.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, base::Failure> parse_message_ids(const Json& args);
[[nodiscard]] std::string attachment_artifact_kind(std::string_view path);
[[nodiscard]] std::string saved_attachment_name(std::uint32_t uid, std::string_view name);

// Compose arguments and replies.
[[nodiscard]] std::vector<std::string> read_address_list(const Json& args, std::string_view key);
[[nodiscard]] std::string reply_subject(std::string_view subject);
struct ReplyRecipients {
  std::vector<std::string> to;
  std::vector<std::string> cc;
};
[[nodiscard]] ReplyRecipients reply_recipients(const mail::ParsedMessage& answered, std::string_view own_address,
                                               bool reply_all);
[[nodiscard]] std::string build_reply_body(const mail::ParsedMessage& answered, std::string_view body);
// Serves email_draft, and email_send when it has no numeric draft_id.
[[nodiscard]] std::expected<mail::ComposeArgs, base::Failure> read_compose_args(
    const connections::MailCredentials& credentials, const Json& args);

}  // namespace nivora::mail_tools
