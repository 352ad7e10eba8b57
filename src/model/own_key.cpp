// The own-key chat completion: one HTTP client per call, three attempts, one request without tools.
#include "src/model/own_key.hpp"

#include <memory>

#include "base/text.hpp"
#include "src/backend/http_client.hpp"
#include "src/model/url.hpp"

namespace nivora::model {
namespace {

using backend::HttpClient;
using backend::HttpResponse;
using backend::TransportFailure;

// The limit counts the first send too, so a failing step goes out three times with two pauses
// between.
constexpr int kAttempts = 3;

// Statuses that may pass by themselves: a timeout, a rate limit or any server error. This set
// shares no status with fallback_status, so a 400 leaves the retry loop at once and a 503 never
// triggers the request without tools.
bool retried_status(std::uint16_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}
// These replies can mean that the endpoint rejects the tool fields, so the step is worth one more
// send without them.
bool fallback_status(std::uint16_t status) {
  return status == 400 || status == 404 || status == 422;
}

// Text made only of whitespace comes back empty, which the caller then treats as having no key at
// all.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string chat_completions_endpoint(const std::string& base_url) {
  std::string endpoint = base_url;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint + "/chat/completions";
}

Json own_key_request_body(const ModelRequest& request) {
  // nlohmann::json keeps every object's members sorted by key, nested ones included.
  Json body = Json::object();
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  body["messages"] = request.messages;
  body["model"] = request.model;
  body["temperature"] = 0.1;
  // An empty tool list leaves out both members, so tool_choice is never sent without tools.
  if (!request.tools.empty()) {
    body["tool_choice"] = "auto";
    body["tools"] = request.tools;
  }
  return body;
}

// The scheme is first checked on the raw text, then on the parsed URL. For "localhost:8080/v1" the
// first colon is at 9, and so is the first character outside the scheme set, so "localhost" is
// taken as a scheme and refused.
std::optional<std::string> refuse_endpoint(const std::string& endpoint, bool carries_key) {
  const auto colon = endpoint.find(':');
  const auto scheme_end =
      endpoint.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-");
  // The colon must directly end the leading run of scheme characters. In "host/a:b" the run ends
  // at the slash, so that colon is not read as the end of a scheme.
  if (colon != std::string::npos && colon == scheme_end && colon > 0) {
    const std::string scheme = base::ascii_lower(endpoint.substr(0, colon));
    if (scheme != "http" && scheme != "https") return "поддерживаются только адреса http:// и https://";
  }
  auto url = parse_url(endpoint);
  if (!url) return std::nullopt;  // no usable address: the HTTP client reports it on each attempt
  if (url->scheme == "https") return std::nullopt;
  if (url->scheme == "http") {
    // Plain http is refused for the key's sake; without a key nothing secret goes out.
    if (!carries_key || is_loopback_host(url->host)) return std::nullopt;
    return "адрес http:// допустим только для этого компьютера, используйте https://";
  }
  return "поддерживаются только адреса http:// и https://";
}

std::expected<ModelReply, std::string> request_model_api_completion(const ModelRequest& request,
                                                                    const Interrupt& interrupt,
                                                                    const OwnKeyLimits& limits) {
  const std::string endpoint = chat_completions_endpoint(request.base_url);
  const std::string key = trim(request.api_key);
  // This runs before a client exists or any header is built, so a refused address causes no
  // traffic. The trimmed key decides, so a key of spaces counts as none.
  if (auto refusal = refuse_endpoint(endpoint, !key.empty())) {
    return std::unexpected("Ошибка соединения с моделью: " + *refusal);
  }
  Json body = own_key_request_body(request);

  backend::HttpClientOptions options;
  options.total_timeout = limits.request_timeout;
  options.connect_timeout = limits.request_timeout;
  auto client = HttpClient::create(options);
  if (!client) return std::unexpected(client.error());

  std::vector<backend::HttpHeader> headers;
  if (!key.empty()) headers.push_back({"Authorization", "Bearer " + key});
  // Both the main request and the fallback go through this lambda, so they share the endpoint,
  // headers and stop check and differ only in the body.
  auto send = [&](const Json& payload) {
    backend::HttpRequest http;
    http.method = backend::HttpMethod::post;
    http.url = endpoint;
    http.headers = headers;
    http.body = payload.dump();
    http.content_type = "application/json";
    http.stop = interrupt.stopped;
    return (*client)->send(http);
  };
  // A header the client refused would name itself; keep the key out of every error text.
  auto describe = [&](const TransportFailure& failure) {
    // The test for an empty key matters: searching for an empty string always succeeds and would
    // replace every failure text.
    if (!key.empty() && failure.description.find(key) != std::string::npos) return std::string("invalid header value");
    return failure.description;
  };

  std::optional<HttpResponse> held;
  auto backoff = limits.first_backoff;
  // With the default backoff the pauses are 400 ms and then 800 ms. The last attempt either
  // returns an error or fills held, so held has a value whenever the loop is left by break.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto response = send(body);
    // The stop is checked before the response is looked at, so a send cut short by the user is
    // reported as stopped and not as a connection error.
    if (interrupt.stopped()) return std::unexpected(std::string(kModelStopped));
    const bool last = attempt == kAttempts - 1;
    if (!response) {
      // Only the last transport failure reaches the user; earlier ones just lead to the next
      // attempt.
      if (last) return std::unexpected("Ошибка соединения с моделью: " + describe(response.error()));
    } else if (!retried_status(response->status) || last) {
      held = std::move(*response);
      break;
    }
    if (interrupt.pause(backoff)) return std::unexpected(std::string(kModelStopped));
    backoff *= 2;
  }

  // The fallback is sent once with no retry of its own. Its response replaces the held one,
  // whatever its status, and is judged by the code below.
  if (!request.tools.empty() && fallback_status(held->status)) {
    body.erase("tools");
    body.erase("tool_choice");
    auto response = send(body);
    if (interrupt.stopped()) return std::unexpected(std::string(kModelStopped));
    if (!response) return std::unexpected("Ошибка fallback-запроса к модели: " + describe(response.error()));
    held = std::move(*response);
  }

  if (held->body_failure) return std::unexpected("Некорректный ответ API: " + held->body_failure->description);
  Json value;
  try {
    // The body is parsed before the status is looked at, so an error status with an HTML page is
    // reported as an invalid reply, not by its number.
    value = Json::parse(held->body);
  } catch (const Json::parse_error& error) {
    return std::unexpected("Некорректный ответ API: " + std::string(error.what()));
  }
  if (held->status >= 200 && held->status <= 299) return parse_chat_completion_reply(value);

  std::string message = "Неизвестная ошибка API";
  const Json::json_pointer pointer("/error/message");
  // The type is checked before the read because get on a non-string value would throw; other error
  // shapes keep the general text.
  if (value.is_structured() && value.contains(pointer) && value.at(pointer).is_string()) {
    message = value.at(pointer).get<std::string>();
  }
  return std::unexpected("Model API " + std::to_string(held->status) + " " +
                         std::string(backend::reason_phrase(held->status)) + ": " + message);
}

}  // namespace nivora::model
