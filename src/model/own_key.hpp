// One model step against an OpenAI-compatible endpoint with the user's own key: retries and the no-tools fallback.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "src/model/model_reply.hpp"

namespace nivora::model {

// How a running call learns of a stop: the HTTP wait polls `stopped`; the pause between attempts
// returns early (true) when the call is stopped meanwhile. A default Interrupt never stops.
struct Interrupt {
  std::function<bool()> stopped = [] { return false; };
  std::function<bool(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    return false;
  };
};

struct OwnKeyLimits {
  std::chrono::milliseconds request_timeout{120'000};
  std::chrono::milliseconds first_backoff{400};  // doubled after each failed attempt
};

// The endpoint: trailing slashes dropped, "/chat/completions" appended.
[[nodiscard]] std::string chat_completions_endpoint(const std::string& base_url);

// The body of the main request (keys sorted, nested objects too; tools only when given).
[[nodiscard]] Json own_key_request_body(const ModelRequest& request);

// Refuses an endpoint the request must not go to: anything but http(s), and, when the request
// carries a key, plain http to a host that is not this machine (without a key nothing secret
// travels, so plain http is allowed). Nothing for an address the HTTP client will judge itself.
[[nodiscard]] std::optional<std::string> refuse_endpoint(const std::string& endpoint, bool carries_key);

// The whole exchange: up to three attempts, then at most one request without tools, then the
// reduction. The error is the one-line text for the user; the key is never part of it.
[[nodiscard]] std::expected<ModelReply, std::string> request_model_api_completion(const ModelRequest& request,
                                                                                  const Interrupt& interrupt,
                                                                                  const OwnKeyLimits& limits = {});

}  // namespace nivora::model
