// Blocking backend calls of tool runs, raced against the tool call's stop.
#include "src/backend/gateway.hpp"

#include "src/backend/backend_state.hpp"
#include "tools/cancel.hpp"

namespace nivora::backend {

namespace {

// The request runs on the calling thread; the stop is asked first and then every 50 ms while it
// waits, so a stop ends the wait well within 200 ms and the abandoned reply is never read.
std::expected<Json, BackendError> race_with_stop(BackendState& state, std::string_view path, const Json& body,
                                                 std::optional<std::chrono::milliseconds> limit,
                                                 const tools::CancelToken* cancel) {
  // A null token leaves the call with no way to be stopped: no stop check is passed, and only
  // `limit`, when one is given, bounds it from here.
  if (cancel == nullptr) return state.send_backend_request(HttpMethod::post, path, body, limit);
  // A token cancelled beforehand returns here, so no request is started.
  if (tools::is_cancelled(*cancel)) return std::unexpected(stopped_reply());
  // The lambda keeps the bare pointer, so the token must stay alive until this call returns.
  auto result = state.send_backend_request(HttpMethod::post, path, body, limit,
                                           [cancel] { return tools::is_cancelled(*cancel); });
  // A stop that came with the reply wins.
  if (tools::is_cancelled(*cancel)) return std::unexpected(stopped_reply());
  return result;
}

}  // namespace

Json web_search_request_body(WebSearchRequest request) {
  Json body = Json::object();
  body["query"] = std::move(request.query);
  body["count"] = request.count;
  // An id that is not set leaves its key out instead of sending null: with neither id, the body
  // holds just "query" and "count".
  if (request.task_id) body["task_id"] = std::move(*request.task_id);
  if (request.call_id) body["call_id"] = std::move(*request.call_id);
  return body;
}

// Taken by value so that the strings, above all the base64 image, can be moved into the body;
// callers should hand the request over with std::move. Unlike in a search, both ids are written
// unconditionally.
Json vision_request_options(VisionRequest request) {
  Json body = Json::object();
  body["task_id"] = std::move(request.task_id);
  body["call_id"] = std::move(request.call_id);
  body["question"] = std::move(request.question);
  body["image_base64"] = std::move(request.image_base64);
  body["image_mime"] = std::move(request.image_mime);
  body["image_width"] = request.image_width;
  body["image_height"] = request.image_height;
  if (request.mode) body["mode"] = std::move(*request.mode);
  if (request.detail) body["detail"] = std::move(*request.detail);
  // The test is for presence, not value, so a max_tokens set to 0 is still sent.
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  return body;
}

std::expected<Json, BackendError> gateway_search(BackendState& state, WebSearchRequest request,
                                                 const tools::CancelToken* cancel) {
  // The limit spans the whole call, so a token refresh or the resend after a 401 uses up part of
  // the search's time.
  return race_with_stop(state, "/v1/search", web_search_request_body(std::move(request)),
                        std::chrono::duration_cast<std::chrono::milliseconds>(kSearchTimeLimit), cancel);
}

std::expected<Json, BackendError> gateway_vision(BackendState& state, VisionRequest request,
                                                 const tools::CancelToken* cancel) {
  // No time limit is passed for vision, so with a null `cancel` nothing at this level cuts the
  // wait short.
  return race_with_stop(state, "/v1/vision", vision_request_options(std::move(request)), std::nullopt, cancel);
}

// Runs with neither a time limit nor a stop check, and reduces a failure to its message, so
// callers cannot branch on the kind of error.
std::expected<Json, std::string> connections_backend_call(BackendState& state, const std::string& path,
                                                          const Json& body) {
  auto reply = state.send_backend_request(HttpMethod::post, path, body);
  if (!reply) return std::unexpected(reply.error().message);
  // The two expected types differ in their error, so the body is moved out into a new result.
  return std::move(*reply);
}

// Blocks the calling thread until the reply, a failure or a stop.
std::expected<Json, BackendError> BackendState::gateway_vision_callback(VisionRequest request,
                                                                        const tools::CancelToken* cancel) {
  return gateway_vision(*this, std::move(request), cancel);
}

std::expected<Json, BackendError> BackendState::gateway_search_callback(WebSearchRequest request,
                                                                        const tools::CancelToken* cancel) {
  return gateway_search(*this, std::move(request), cancel);
}

}  // namespace nivora::backend
