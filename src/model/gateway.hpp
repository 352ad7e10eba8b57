// One model step through the product gateway: the request body, the reduction and the gateway's own errors.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "src/model/model_reply.hpp"

namespace nivora::model {

// What the step needs of the backend client: one authorised POST of a JSON body, which gives the
// 2xx reply's JSON value or the backend error record ({code, message, status[, details]}), and
// gives up as soon as `stop` answers true.
using BackendPost = std::function<std::expected<Json, Json>(std::string_view path, const Json& body,
                                                            const std::function<bool()>& stop)>;

// The body posted to "/v1/chat/completions".
[[nodiscard]] Json gateway_request_body(const GatewayRequest& request);

// The backend error record of a stopped step.
[[nodiscard]] Json gateway_cancelled_error();

// Posts the step and reduces the reply; `nivora` is copied from the reply's top level. A reply that
// cannot be reduced is the "bad_response" record with the reply's first 20 top-level keys.
[[nodiscard]] std::expected<ModelReply, Json> run_gateway_completion(const GatewayRequest& request,
                                                                     const BackendPost& post,
                                                                     const std::function<bool()>& stop);

}  // namespace nivora::model
