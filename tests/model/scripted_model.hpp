// The scripted model of the fake gateway: per-request replies, errors and delays from a JSON script.
//
// A script is a list of steps. Each request to /v1/chat/completions takes the first step not used
// yet whose `when` matches the request (a step without `when` matches any); a step with
// "repeat": true is never used up. Without a matching step the reply is the plain text "ok".
//
//   {"when": {"call_id_suffix": "-1", "task_id": "t", "model": "auto:plus", "has_tools": true,
//             "last_role": "tool", "last_contains": "text", "any_contains": "text"},
//    "repeat": false,
//    "delay_ms": 0,
//    "reply": {"content": "text", "reasoning_content": "…", "finish_reason": "stop",
//              "tool_calls": [{"id": "c1", "name": "write_file", "arguments": {…} or "raw text"}],
//              "input_tokens": 0, "cached_input_tokens": 0, "output_tokens": 0, "reasoning_tokens": 0,
//              "nivora": {…}},
//    "error": {"status": 429, "code": "rate_limited", "message": "…", "details": {"retryAfterSeconds": 3}}}
//
// The page tests read the same format (web/src/engine/testing/scripted-model.ts), so one script
// drives the engine against the fake command layer and the real core against this backend.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tests/backend/fake_auth.hpp"
#include "tests/backend/fake_backend.hpp"

namespace nivora::fake {

class ScriptedModel {
 public:
  // Checks the script's shape; the error names the first bad step.
  [[nodiscard]] static std::expected<std::shared_ptr<ScriptedModel>, std::string> from_json(const Json& steps);

  // The response to one chat-completions request, using up its step.
  [[nodiscard]] FakeResponse answer(const FakeRequest& request);

  // How many steps are not used yet (repeating steps do not count).
  [[nodiscard]] std::size_t remaining() const;

 private:
  struct Step {
    Json when;
    bool repeat = false;
    bool used = false;
    Json reply;
    Json error;
    std::chrono::milliseconds delay{0};
  };
  std::vector<Step> steps_;
  mutable std::mutex mutex_;
};

// Whether a request body (as the gateway receives it) matches a step's `when`.
[[nodiscard]] bool scripted_request_matches(const Json& when, const Json& body);

// The chat-completions body of a scripted reply.
[[nodiscard]] Json scripted_reply_body(const Json& reply);

// POST /v1/chat/completions answered by the script for a signed-in account (401 otherwise).
void install_scripted_gateway(FakeBackend& backend, FakeAuth& auth, std::shared_ptr<ScriptedModel> model);

}  // namespace nivora::fake
