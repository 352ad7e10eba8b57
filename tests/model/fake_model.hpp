// Fake model endpoints on the fake backend: the gateway's /v1/chat/completions and /v1/search, and
// OpenAI-compatible chat endpoints for the own-key branch (one of which rejects tools).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/backend/fake_auth.hpp"
#include "tests/backend/fake_backend.hpp"

namespace nivora::fake {

struct FakeToolCall {
  std::optional<std::string> id;
  std::string name;
  Json arguments;  // a string is sent as JSON text, anything else as the JSON value
};

// One chat-completions reply as a model endpoint writes it.
struct ChatReply {
  Json content = "";
  std::optional<std::string> reasoning;
  std::vector<FakeToolCall> tool_calls;
  std::optional<std::string> finish_reason = "stop";
  Json usage = Json::object();
  std::optional<Json> nivora;  // the gateway's accounting object
  std::chrono::milliseconds delay{0};

  [[nodiscard]] Json body() const;
  [[nodiscard]] FakeResponse response() const;
};

// An OpenAI-style error reply: {"error": {"message": ...}}.
[[nodiscard]] FakeResponse model_error(int status, std::string_view message);

enum class ToolsPolicy { accept, reject };

// POST <prefix>/chat/completions on `backend`: scripted replies first (backend.script), then a plain
// "ok" reply. With ToolsPolicy::reject a request that carries `tools` gets 400, as endpoints without
// tool support answer.
void install_chat_endpoint(FakeBackend& backend, const std::string& prefix, ToolsPolicy policy);

// The gateway's paths: /v1/chat/completions and /v1/search answer 401 without a live access token
// of `auth`; otherwise scripted replies, then a plain reply (search: `default_search`).
void install_model_gateway(FakeBackend& backend, FakeAuth& auth,
                           Json default_search = Json{{"results", Json::array()}});

}  // namespace nivora::fake
