// Fake model endpoints for the model and web search tests.
#include "tests/model/fake_model.hpp"

namespace nivora::fake {

// Builds chat-completions JSON and serves it from routes on a fake backend. A ChatReply is turned
// into a body, then into a 200 response that carries its delay; the installed handlers use it for
// their plain "ok" answer. The gateway routes ask the FakeAuth on each request before they answer.
Json ChatReply::body() const {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = content;
  if (reasoning) message["reasoning_content"] = *reasoning;
  if (!tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : tool_calls) {
      Json entry = {{"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
      // A call without an id is sent with no `id` key at all, rather than with a null.
      if (call.id) entry["id"] = *call.id;
      calls.push_back(std::move(entry));
    }
    message["tool_calls"] = std::move(calls);
  }
  Json choice = {{"index", 0}, {"message", std::move(message)}};
  if (finish_reason) choice["finish_reason"] = *finish_reason;
  Json out = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"choices", Json::array({std::move(choice)})}};
  // The default empty object leaves `usage` out, which lets a test show a reply without counts.
  if (!usage.empty()) out["usage"] = usage;
  // Only an unset optional omits the key; one that holds a JSON null still writes `"nivora":
  // null`.
  if (nivora) out["nivora"] = *nivora;
  return out;
}

FakeResponse ChatReply::response() const {
  FakeResponse response = FakeResponse::json(200, body());
  response.delay = delay;
  return response;
}

FakeResponse model_error(int status, std::string_view message) {
  return FakeResponse::json(status, Json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}});
}

void install_chat_endpoint(FakeBackend& backend, const std::string& prefix, ToolsPolicy policy) {
  backend.route("POST", prefix + "/chat/completions", [policy](const FakeRequest& request) {
    // Only the presence of the key counts, so even an empty `tools` array gets the 400.
    if (policy == ToolsPolicy::reject && request.json().contains("tools")) {
      return model_error(400, "tools are not supported by this model");
    }
    ChatReply reply;
    reply.content = "ok";
    return reply.response();
  });
}

void install_model_gateway(FakeBackend& backend, FakeAuth& auth, Json default_search) {
  // `auth` is captured by reference and must outlive the routes. It is asked at request time, so a
  // sign-in made after installation takes effect.
  backend.route("POST", "/v1/chat/completions", [&auth](const FakeRequest& request) {
    if (!auth.authorized(request)) return FakeResponse::error(401, "unauthorized", "Требуется вход в аккаунт");
    ChatReply reply;
    reply.content = "ok";
    return reply.response();
  });
  backend.route("POST", "/v1/search", [&auth, default_search](const FakeRequest& request) {
    if (!auth.authorized(request)) return FakeResponse::error(401, "unauthorized", "Требуется вход в аккаунт");
    return FakeResponse::json(200, default_search);
  });
  // The vision model answers every picture the same way; tests read the pictures from the request log.
  backend.route("POST", "/v1/vision", [&auth](const FakeRequest& request) {
    if (!auth.authorized(request)) return FakeResponse::error(401, "unauthorized", "Требуется вход в аккаунт");
    return FakeResponse::json(200, Json{{"answer", "ok"}, {"model", "fake-vision"}, {"targets", Json::array()}});
  });
}

}  // namespace nivora::fake
