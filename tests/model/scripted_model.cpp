// The scripted model: matching requests to steps and writing their replies as the gateway would.
#include "tests/model/scripted_model.hpp"

namespace nivora::fake {

namespace {

// Turns a JSON script into gateway replies. ScriptedModel::from_json checks the steps and keeps
// them in order; the route set up by install_scripted_gateway checks the account and passes the
// request to answer. That scans from the front for the first unused step whose predicate fits,
// marks it used unless it repeats, and builds an error or a completion body from it. The used
// flags are the only state that changes between requests, and a mutex guards them. The small
// helpers turn absent or oddly typed fields into text, so a malformed message fails to match
// instead of throwing.
std::string content_text(const Json& message) {
  if (!message.is_object()) return {};
  auto content = message.find("content");
  if (content == message.end()) return {};
  return content->is_string() ? content->get<std::string>() : content->dump();
}

bool ends_with(const std::string& text, const std::string& suffix) {
  // The size check must come first: with a longer suffix the unsigned subtraction would wrap
  // around. For "t-2" and "-2" the comparison starts at position 1.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A missing field and one that is not a string both read as empty text, so a predicate expecting
// "" also matches a request without that field.
std::string string_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// All keys of when must hold together. A null when and an empty object both match any request.
bool scripted_request_matches(const Json& when, const Json& body) {
  if (when.is_null()) return true;
  if (!when.is_object()) return false;
  // A body without a messages array is treated as having no messages; last is then null, and its
  // role and content read as empty text.
  const Json messages =
      body.is_object() && body.contains("messages") && body["messages"].is_array() ? body["messages"] : Json::array();
  const Json last = messages.empty() ? Json() : messages.back();
  for (const auto& [key, expected] : when.items()) {
    // A predicate of the wrong kind never matches, so a bad script shows as an unanswered step.
    if (key == "has_tools" ? !expected.is_boolean() : !expected.is_string()) return false;
    if (key == "call_id_suffix") {
      if (!ends_with(string_of(body, "call_id"), expected.get<std::string>())) return false;
    } else if (key == "task_id" || key == "model") {
      if (string_of(body, key.c_str()) != expected.get<std::string>()) return false;
    } else if (key == "has_tools") {
      // An empty tools array counts as having no tools.
      const bool has = body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
      if (has != expected.get<bool>()) return false;
    } else if (key == "last_role") {
      if (string_of(last, "role") != expected.get<std::string>()) return false;
    } else if (key == "last_contains") {
      if (content_text(last).find(expected.get<std::string>()) == std::string::npos) return false;
    } else if (key == "any_contains") {
      bool found = false;
      // With no messages this fails even for an empty expected text, whereas last_contains would
      // accept it.
      for (const auto& message : messages)
        found = found || content_text(message).find(expected.get<std::string>()) != std::string::npos;
      if (!found) return false;
    } else {
      // An unknown key fails the match, so a misspelt predicate leaves its step unused instead of
      // matching everything.
      return false;
    }
  }
  return true;
}

// Fields left out of the script get defaults: empty content, zero token counts and the finish
// reason "stop". The finish reason stays "stop" even with tool_calls, unless the script sets
// another.
Json scripted_reply_body(const Json& reply) {
  Json message = {{"role", "assistant"}, {"content", reply.value("content", "")}};
  if (reply.contains("reasoning_content")) message["reasoning_content"] = reply["reasoning_content"];
  if (reply.contains("tool_calls")) {
    Json calls = Json::array();
    for (const auto& call : reply["tool_calls"]) {
      // Arguments travel as JSON text inside a string, so an object is dumped first. A string is
      // passed on unchanged, which lets a script send broken JSON such as {bad.
      Json arguments = call.value("arguments", Json::object());
      Json entry = {{"type", "function"},
                    {"function",
                     {{"name", call.value("name", "")},
                      {"arguments", arguments.is_string() ? arguments : Json(arguments.dump())}}}};
      // The id is copied only when scripted, so a script can also produce a call without one.
      if (call.contains("id")) entry["id"] = call["id"];
      calls.push_back(std::move(entry));
    }
    message["tool_calls"] = std::move(calls);
  }
  Json choice = {
      {"index", 0}, {"message", std::move(message)}, {"finish_reason", reply.value("finish_reason", "stop")}};
  Json usage = {{"prompt_tokens", reply.value("input_tokens", 0)},
                {"completion_tokens", reply.value("output_tokens", 0)},
                {"prompt_tokens_details", {{"cached_tokens", reply.value("cached_input_tokens", 0)}}}};
  if (reply.contains("reasoning_tokens"))
    usage["completion_tokens_details"] = {{"reasoning_tokens", reply["reasoning_tokens"]}};
  Json body = {{"id", "chatcmpl-scripted"},
               {"object", "chat.completion"},
               {"choices", Json::array({std::move(choice)})},
               {"usage", std::move(usage)}};
  if (reply.contains("nivora")) body["nivora"] = reply["nivora"];
  return body;
}

std::expected<std::shared_ptr<ScriptedModel>, std::string> ScriptedModel::from_json(const Json& steps) {
  if (!steps.is_array()) return std::unexpected(std::string("the model script must be a list of steps"));
  // The model holds a mutex and cannot be moved or copied, so it is filled in place and handed out
  // by pointer.
  auto model = std::make_shared<ScriptedModel>();
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const Json& entry = steps[index];
    const std::string where = "model step " + std::to_string(index);
    if (!entry.is_object()) return std::unexpected(where + " is not an object");
    Step step;
    step.when = entry.value("when", Json());
    step.repeat = entry.value("repeat", false);
    step.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
    step.reply = entry.value("reply", Json());
    step.error = entry.value("error", Json());
    // The two null checks are equal when both fields are given or both are absent. An empty object
    // is not null, so {"reply": {}} counts as a reply.
    if (step.reply.is_null() == step.error.is_null())
      return std::unexpected(where + " needs exactly one of reply and error");
    if (!step.when.is_null() && !step.when.is_object()) return std::unexpected(where + ": when must be an object");
    model->steps_.push_back(std::move(step));
  }
  return model;
}

FakeResponse ScriptedModel::answer(const FakeRequest& request) {
  const Json body = request.json();
  // Held over both the search and the marking, so two requests arriving together cannot take the
  // same step.
  std::lock_guard lock(mutex_);
  for (auto& step : steps_) {
    if (step.used || !scripted_request_matches(step.when, body)) continue;
    if (!step.repeat) step.used = true;
    FakeResponse response;
    if (!step.error.is_null()) {
      Json error = {{"code", step.error.value("code", "http_error")}, {"message", step.error.value("message", "")}};
      if (step.error.contains("details")) error["details"] = step.error["details"];
      response = FakeResponse::json(step.error.value("status", 500), Json{{"error", std::move(error)}});
    } else {
      response = FakeResponse::json(200, scripted_reply_body(step.reply));
    }
    // The delay is only noted in the response and not slept here, so the lock is not held for its
    // length.
    response.delay = step.delay;
    return response;
  }
  // Reached when no step fits, including after the script is used up.
  return FakeResponse::json(200, scripted_reply_body(Json{{"content", "ok"}}));
}

// Zero means that each step meant for a single use has answered a request. Repeating steps are
// left out because they are never marked used.
std::size_t ScriptedModel::remaining() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& step : steps_) count += (!step.used && !step.repeat) ? 1 : 0;
  return count;
}

void install_scripted_gateway(FakeBackend& backend, FakeAuth& auth, std::shared_ptr<ScriptedModel> model) {
  // auth is captured by reference and must outlive the route, while the copied shared_ptr keeps
  // the model alive. A 401 is returned before answer is called, so a refused request uses up no
  // step.
  backend.route("POST", "/v1/chat/completions", [&auth, model](const FakeRequest& request) {
    if (!auth.authorized(request)) return FakeResponse::error(401, "unauthorized", "Требуется вход в аккаунт");
    return model->answer(request);
  });
}

}  // namespace nivora::fake
