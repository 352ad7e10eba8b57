// The web_search tool: the gateway's search first, the public results page when it cannot answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/backend/backend_error.hpp"
#include "src/backend/gateway.hpp"
#include "src/web_search/html_results.hpp"
#include "tools/cancel.hpp"
#include "tools/tool_registry.hpp"

namespace nivora {
class App;
}

namespace nivora::web_search {

using Json = nlohmann::json;

struct WebSearchArgs {
  std::string query;  // white space runs joined by single spaces
  std::uint32_t count = 8;
};

// The gateway's search: its JSON answer or the backend error; absent while no account client exists.
using GatewaySearch =
    std::function<std::expected<Json, backend::BackendError>(backend::WebSearchRequest, const tools::CancelToken*)>;
// The results page search: the results (maybe none) or the reason it failed.
using PageSearch = std::function<std::expected<std::vector<PageSearchResult>, base::Failure>(
    const std::string& query, std::uint32_t count, const tools::CancelToken*)>;

inline constexpr std::string_view kSearchStopped = "Поиск остановлен пользователем";

[[nodiscard]] std::expected<WebSearchArgs, base::Failure> read_web_search_args(const Json& args);
[[nodiscard]] Json build_search_outcome(const std::string& provider, const std::string& query, Json results,
                                        const std::optional<std::string>& fallback_reason);

// The tool body; traces the call and its outcome.
[[nodiscard]] std::expected<Json, base::Failure> run_web_search(const GatewaySearch* gateway, const PageSearch& page,
                                                                const Json& args, const tools::CancelToken* cancel,
                                                                const std::optional<std::string>& task_id,
                                                                const std::optional<std::string>& call_id);

// Where the public results page is: the built-in HTTPS page, or NIVORA_SEARCH_PAGE_URL in test mode
// (NIVORA_E2E set) when it points at a loopback host.
[[nodiscard]] std::string search_page_url();

// One POST of the query to the results page, stopped within 200 ms of a cancel.
[[nodiscard]] std::expected<std::vector<PageSearchResult>, base::Failure> html_search(
    const std::string& page_url, const std::string& query, std::uint32_t count, const tools::CancelToken* cancel,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Registers web_search.
void register_web_search_tool(tools::ToolRegistry& registry);

// The tool's entry: the gateway is the managed backend client, when there is one.
[[nodiscard]] std::expected<Json, base::Failure> web_search_tool(App& app, const Json& args,
                                                                 const tools::CancelToken* cancel,
                                                                 const std::optional<std::string>& task_id,
                                                                 const std::optional<std::string>& call_id);

}  // namespace nivora::web_search
