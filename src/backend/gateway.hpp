// Backend calls for tool runs: web search and vision for the tools library, OAuth posts for mail.
// They block the calling thread (never an async-pool thread) and honour the tool call's stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "src/backend/backend_error.hpp"
#include "tools/vision/vision_request.hpp"

namespace nivora::tools {
class CancelToken;
}

namespace nivora::backend {

class BackendState;

struct WebSearchRequest {
  std::string query;
  std::optional<std::string> task_id;
  std::optional<std::string> call_id;
  std::uint32_t count = 0;
};

// The body of POST /v1/vision, as the vision tools build it.
using VisionRequest = tools::vision::VisionRequest;

// What the tools library is handed instead of the backend client itself. A failure with code
// "stopped" is the user's stop.
class GatewayBackend {
 public:
  virtual ~GatewayBackend() = default;
  [[nodiscard]] virtual std::expected<Json, BackendError> gateway_vision_callback(VisionRequest request,
                                                                                  const tools::CancelToken* cancel) = 0;
  [[nodiscard]] virtual std::expected<Json, BackendError> gateway_search_callback(WebSearchRequest request,
                                                                                  const tools::CancelToken* cancel) = 0;
};

inline constexpr std::chrono::seconds kSearchTimeLimit{12};

// The bodies of POST /v1/search and POST /v1/vision; optional members only when present.
[[nodiscard]] Json web_search_request_body(WebSearchRequest request);
[[nodiscard]] Json vision_request_options(VisionRequest request);

[[nodiscard]] std::expected<Json, BackendError> gateway_search(BackendState& state, WebSearchRequest request,
                                                               const tools::CancelToken* cancel);
[[nodiscard]] std::expected<Json, BackendError> gateway_vision(BackendState& state, VisionRequest request,
                                                               const tools::CancelToken* cancel);
// A POST for the mail connections; only the error's message reaches the caller.
[[nodiscard]] std::expected<Json, std::string> connections_backend_call(BackendState& state, const std::string& path,
                                                                        const Json& body);

}  // namespace nivora::backend
