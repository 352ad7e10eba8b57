// The gateway chat completion: request body, reduction of the reply and the gateway's bad-response record.
#include "src/model/gateway.hpp"

namespace nivora::model {

// max_tokens and tools are left out when there is nothing to send, not written as null or [].
// stream is false because the parser needs the whole reply as one JSON value.
Json gateway_request_body(const GatewayRequest& request) {
  Json body = Json::object();
  body["call_id"] = request.call_id;
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  body["messages"] = request.messages;
  body["model"] = request.model.value_or("auto");
  body["stream"] = false;
  body["task_id"] = request.task_id;
  if (!request.tools.empty()) body["tools"] = request.tools;
  return body;
}

Json gateway_cancelled_error() {
  return Json{{"code", "cancelled"}, {"message", std::string(kModelStopped)}, {"status", 0}};
}

// An error from post goes back unchanged; only a reply that arrived but cannot be reduced gets a
// record made here.
std::expected<ModelReply, Json> run_gateway_completion(const GatewayRequest& request, const BackendPost& post,
                                                       const std::function<bool()>& stop) {
  auto reply = post("/v1/chat/completions", gateway_request_body(request), stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto reduced = parse_chat_completion_reply(*reply);
  if (!reduced) {
    // Key names only, without values; a reply that is not an object gives an empty list. reason is
    // fixed, so message is what tells a missing message from unusable content.
    Json keys = Json::array();
    if (reply->is_object()) {
      for (const auto& [key, value] : reply->items()) {  // the object's own order: byte order of keys
        if (keys.size() == 20) break;
        keys.push_back(key);
      }
    }
    Json details = {{"keys", std::move(keys)}, {"reason", "no_message"}};
    return std::unexpected(
        Json{{"code", "bad_response"}, {"message", reduced.error()}, {"status", 0}, {"details", std::move(details)}});
  }
  if (reply->is_object()) {
    if (auto accounting = reply->find("nivora"); accounting != reply->end()) reduced->nivora = *accounting;
  }
  return reduced;
}

}  // namespace nivora::model
