// The model step records: the two request records the pages send, the reduced reply, and its JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora::model {

using Json = nlohmann::json;

// The argument `request` of `chat_completion`: an OpenAI-compatible endpoint with the user's own key.
struct ModelRequest {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::vector<Json> messages;
  std::vector<Json> tools;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::string> call_id;
};

// The argument `request` of `gateway_chat_completion`: one step through the product gateway.
struct GatewayRequest {
  std::string task_id;
  std::string call_id;
  std::vector<Json> messages;
  std::vector<Json> tools;
  std::optional<std::string> model;
  std::optional<std::uint64_t> max_tokens;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, never parsed here
  bool operator==(const ToolCall&) const = default;
};

struct ModelReply {
  std::string content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> finish_reason;
  std::vector<ToolCall> tool_calls;
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<Json> nivora;  // the gateway's accounting object, whole; never set on the own-key path
};

// Read the command's `request` member (already known to be an object) into its record. The error is
// the page's framed message: "invalid args `request` for command `<command>`: <reader message>".
[[nodiscard]] std::expected<GatewayRequest, std::string> read_gateway_request(std::string_view command,
                                                                              const Json& request);
[[nodiscard]] std::expected<ModelRequest, std::string> read_model_request(std::string_view command,
                                                                          const Json& request);

// Both model commands answer a stopped step with this text.
inline constexpr std::string_view kModelStopped = "Запрос к модели остановлен пользователем";

inline constexpr std::string_view kNoMessage = "В ответе API нет choices[0].message";
inline constexpr std::string_view kBadContent = "Неподдерживаемый формат content в ответе модели";

// Reduces a 2xx chat-completions body; the failure is one of the two texts above.
[[nodiscard]] std::expected<ModelReply, std::string> parse_chat_completion_reply(const Json& reply);

// The reply's JSON form, members in their fixed order, absent ones left out (never null).
[[nodiscard]] nlohmann::ordered_json serialize_model_reply(const ModelReply& reply);

}  // namespace nivora::model
