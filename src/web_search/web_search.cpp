// The web_search tool: argument check, gateway search, page fallback with its reason, trace.
#include "src/web_search/web_search.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/backend/backend_state.hpp"
#include "src/backend/http_client.hpp"
#include "src/core/app.hpp"
#include "src/core/tool_host.hpp"
#include "src/model/url.hpp"
#include "tools/test_seams.hpp"
#include "tools/trace.hpp"

namespace nivora::web_search {
namespace {

// Runs one web search for the tool layer and gives back a JSON outcome or a failure text.
// web_search_tool wires two searches up as functions, run_web_search checks the arguments and
// traces the call, and search asks the gateway first, turning to the results page when the gateway
// gave no usable results. Why the gateway was passed over travels along as a reason and ends in
// the outcome's fallback_reason or in the error text. A call cancelled before the page search is
// reported as stopped and does not go on to the page.
constexpr std::string_view kHint = "2–8 общих слов — названия, версии, текст ошибки";
constexpr std::string_view kBuiltInPage = "https://html.duckduckgo.com/html/";

// A blank identifier counts as none, so the gateway request carries either a trimmed, non-empty
// one or nothing.
std::optional<std::string> trimmed_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string text = std::string(base::trim_unicode_space(*id));
  if (text.empty()) return std::nullopt;
  return text;
}

// prefixed tells whether fallback_reason puts "шлюз: " before the text. It is false for the
// missing account, whose text stands by itself.
struct GatewayReason {
  std::string text;
  bool prefixed = true;
};

// Why the gateway's answer was not used; none when the call was stopped.
std::optional<GatewayReason> reason_for(const backend::BackendError& error) {
  // The order decides the wording. A stop comes first because it must not lead to the page search,
  // and known codes come before the general status line: "timeout" with status 504 gives
  // "таймаут", while status 503 with code "overloaded" gives "503 overloaded". Status 0 leaves the
  // code alone.
  if (error.code == "stopped") return std::nullopt;
  if (error.status == 401) return GatewayReason{"нет аккаунта НИВОРЫ", false};
  if (error.status == 402) return GatewayReason{"на счету 0 кредитов"};
  if (error.code == "timeout") return GatewayReason{"таймаут"};
  if (error.code == "network_unavailable") return GatewayReason{"нет связи"};
  if (error.code == "insufficient_credits") return GatewayReason{"на счету 0 кредитов"};
  if (error.status != 0) return GatewayReason{std::to_string(error.status) + " " + error.code};
  return GatewayReason{error.code};
}

// Gives a line such as "duckduckgo results=5 fallback=шлюз: таймаут". The outcome is const, so
// operator[] must not meet a missing key; build_search_outcome sets all three that are read here.
std::string trace_text(const Json& outcome) {
  const auto& provider = outcome["provider"];
  const auto& results = outcome["results"];
  const auto& fallback = outcome["fallback_reason"];
  return (provider.is_string() ? provider.get<std::string>() : std::string("?")) +
         " results=" + std::to_string(results.is_array() ? results.size() : 0) +
         " fallback=" + (fallback.is_string() ? fallback.get<std::string>() : std::string("-"));
}

// Results from the gateway return at once. Its other answers, a stop aside, leave a reason behind
// and fall through to the page.
std::expected<Json, base::Failure> search(const GatewaySearch* gateway, const PageSearch& page,
                                          const WebSearchArgs& args, const tools::CancelToken* cancel,
                                          const std::optional<std::string>& task_id,
                                          const std::optional<std::string>& call_id) {
  // This reason stands when there is no gateway to ask; otherwise the branches below replace it.
  GatewayReason reason{"нет аккаунта НИВОРЫ", false};
  if (gateway != nullptr && *gateway) {
    backend::WebSearchRequest request{args.query, trimmed_id(task_id), trimmed_id(call_id), args.count};
    auto answer = (*gateway)(std::move(request), cancel);
    if (!answer) {
      auto mapped = reason_for(answer.error());
      if (!mapped) return std::unexpected(base::stopped(std::string(kSearchStopped)));
      reason = std::move(*mapped);
    } else {
      // contains goes before operator[], which would add a null entry to the answer or throw on a
      // value that is not an object.
      const Json* results = answer->is_object() && answer->contains("results") ? &(*answer)["results"] : nullptr;
      if (results == nullptr || !results->is_array()) {
        reason = GatewayReason{"неожиданный ответ"};
      } else if (results->empty()) {
        // An empty list is no final answer: the page may still find something.
        reason = GatewayReason{"ничего не найдено"};
      } else {
        // On this non-const answer operator[] adds a null for a missing key, which then falls to
        // the default name. The results pointer survives that, since the library's default object
        // is a std::map.
        const auto& provider = (*answer)["provider"];
        Json first = Json::array();
        // Cuts the list to the count asked for, in case the answer holds more.
        for (std::size_t i = 0; i < results->size() && i < args.count; ++i) first.push_back((*results)[i]);
        Json outcome = build_search_outcome(provider.is_string() ? provider.get<std::string>() : "yandex", args.query,
                                            std::move(first), std::nullopt);
        // Stands in the outcome just when the gateway reported a number; outcomes from the page
        // have no such key.
        if (const auto& credits = (*answer)["credits_used"]; credits.is_number()) outcome["credits_used"] = credits;
        return outcome;
      }
    }
  }
  if (tools::is_cancelled(cancel)) return std::unexpected(base::stopped(std::string(kSearchStopped)));
  auto found = page(args.query, args.count, cancel);
  // A cancel during the page search wins over whatever it returned, results included.
  if (tools::is_cancelled(cancel)) return std::unexpected(base::stopped(std::string(kSearchStopped)));
  std::string page_reason;
  if (!found) {
    page_reason = found.error();
  } else if (found->empty()) {
    page_reason = "ничего не найдено";
  } else {
    Json results = Json::array();
    for (const auto& result : *found) results.push_back(page_result_json(result));
    // A gateway timeout reads "шлюз: таймаут" here.
    return build_search_outcome("duckduckgo", args.query, std::move(results),
                                reason.prefixed ? "шлюз: " + reason.text : reason.text);
  }
  // Both searches came back without results, so the text names both reasons and points to the
  // browser as a way on.
  return std::unexpected("Поиск недоступен: Яндекс — " + reason.text + "; DuckDuckGo — " + page_reason +
                         ". Можно открыть поисковик во встроенном браузере (enable_tools browser)");
}

}  // namespace

// The query is normalised first and the limits are measured on the result, so extra spaces do not
// count against it. A failure's text tells the caller how to mend the call.
std::expected<WebSearchArgs, base::Failure> read_web_search_args(const Json& args) {
  const base::Failure missing = base::bad_arguments("Нужен аргумент query: " + std::string(kHint));
  const Json* query = args.is_object() && args.contains("query") ? &args["query"] : nullptr;
  if (query == nullptr || !query->is_string()) return std::unexpected(missing);
  const auto words = base::split_unicode_space(query->get_ref<const std::string&>());
  // A query of white space alone is treated like a missing one.
  if (words.empty()) return std::unexpected(missing);
  WebSearchArgs out;
  for (const auto& word : words) {
    if (!out.query.empty()) out.query += ' ';
    out.query += word;
  }
  // Counts code points, not bytes: a Cyrillic letter takes two bytes in UTF-8 but counts once.
  // Exactly 400 passes, 401 does not.
  const std::size_t chars = base::utf8_decode(out.query).size();
  if (chars > 400)
    return std::unexpected(
        base::bad_arguments("Запрос длиннее 400 знаков (" + std::to_string(chars) + "): оставь " + std::string(kHint)));
  if (words.size() > 40) {
    return std::unexpected(base::bad_arguments("В запросе " + std::to_string(words.size()) +
                                               " слов, можно не больше 40: оставь " + std::string(kHint)));
  }
  // The reference keeps the chosen temporary alive. A missing count and an explicit null both
  // leave the default of 8.
  const Json& count = args.contains("count") ? args["count"] : Json();
  if (!count.is_null()) {
    // Any JSON integer (signed or unsigned in the reader's terms), never a number with a fraction.
    if (!count.is_number_integer() || count.get<std::int64_t>() < 1 || count.get<std::int64_t>() > 10) {
      return std::unexpected(base::bad_arguments("count — целое число от 1 до 10; без него вернётся 8 результатов"));
    }
    out.count = static_cast<std::uint32_t>(count.get<std::int64_t>());
  }
  return out;
}

// fallback_reason is present in either case, as null or text, so a reader need not test for the
// key.
Json build_search_outcome(const std::string& provider, const std::string& query, Json results,
                          const std::optional<std::string>& fallback_reason) {
  Json outcome = Json::object();
  outcome["fallback_reason"] = fallback_reason ? Json(*fallback_reason) : Json(nullptr);
  outcome["provider"] = provider;
  outcome["query"] = query;
  outcome["results"] = std::move(results);
  return outcome;
}

// Bad arguments return before the trace begins, so such calls leave no trace from here.
std::expected<Json, base::Failure> run_web_search(const GatewaySearch* gateway, const PageSearch& page,
                                                  const Json& args, const tools::CancelToken* cancel,
                                                  const std::optional<std::string>& task_id,
                                                  const std::optional<std::string>& call_id) {
  auto checked = read_web_search_args(args);
  if (!checked) return std::unexpected(checked.error());
  // The trace gets the query's length, not its words. Between here and trace_call_end there must
  // be no early return, or the call would stay open in the trace.
  auto call = tools::trace_call_begin("web_search chars=" + std::to_string(base::utf8_decode(checked->query).size()) +
                                      " count=" + std::to_string(checked->count));
  auto result = search(gateway, page, *checked, cancel, task_id, call_id);
  tools::trace_note_line("web_search", result ? trace_text(*result) : result.error());
  tools::trace_call_end(call);
  return result;
}

std::string search_page_url() {
  // A test build's end-to-end runs may serve the page from this machine.
  if (const auto override_url = tools::test_switch("NIVORA_SEARCH_PAGE_URL")) {
    if (auto url = model::parse_url(*override_url);
        url && (url->scheme == "http" || url->scheme == "https") && model::is_loopback_host(url->host)) {
      return *override_url;
    }
  }
  return std::string(kBuiltInPage);
}

std::expected<std::vector<PageSearchResult>, base::Failure> html_search(const std::string& page_url,
                                                                        const std::string& query, std::uint32_t count,
                                                                        const tools::CancelToken* cancel,
                                                                        std::chrono::milliseconds timeout) {
  backend::HttpClientOptions options;
  options.total_timeout = timeout;
  // Connecting may use up the whole time, as both limits are the same.
  options.connect_timeout = timeout;
  auto client = backend::HttpClient::create(options);
  if (!client) return std::unexpected("HTTP-клиент не создан: " + client.error());
  std::string origin;
  if (auto url = model::parse_url(page_url)) {
    origin = url->scheme + "://" + url->host + (url->port ? ":" + *url->port : std::string()) + "/";
  }
  backend::HttpRequest request;
  request.method = backend::HttpMethod::post;
  request.url = page_url;
  request.headers = {
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/145.0.0.0 "
       "Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml"},
      {"Accept-Language", "ru-RU,ru;q=0.9"},
      {"Referer", origin},
  };
  // Encoding keeps an "&" or "=" in the query from starting a form field of its own.
  request.body = "q=" + model::form_encode(query) + "&kl=ru-ru";
  request.content_type = "application/x-www-form-urlencoded";
  // The callback holds the bare pointer, so the token must outlive the request.
  request.stop = [cancel] { return tools::is_cancelled(cancel); };
  auto response = (*client)->send(request);
  // Looked at before the response, because a stopped request could otherwise be reported as a
  // network failure.
  if (tools::is_cancelled(cancel)) return std::unexpected(base::stopped(std::string(kSearchStopped)));
  auto map_failure = [](const backend::TransportFailure& failure) -> std::string {
    if (failure.kind == backend::TransportFailureKind::timeout) return "таймаут";
    // Without its first letter the word matches both "Connect" and "connect".
    if (failure.description.find("onnect") != std::string::npos ||
        failure.description.find("resolve") != std::string::npos) {
      return "нет связи";
    }
    return "ошибка сети: " + failure.description;
  };
  if (!response) return std::unexpected(map_failure(response.error()));
  // The headers may arrive and the body still break off; such a partial page is not parsed.
  if (response->body_failure) return std::unexpected(map_failure(*response->body_failure));
  // The results own their strings, so nothing refers to the decoded text after the return.
  return parse_html_results(response->status, backend::utf8_lossy(response->body), count, page_url);
}

std::expected<Json, base::Failure> web_search_tool(App& app, const Json& args, const tools::CancelToken* cancel,
                                                   const std::optional<std::string>& task_id,
                                                   const std::optional<std::string>& call_id) {
  auto backend_state = app.states().get<backend::BackendState>();
  GatewaySearch gateway;
  if (backend_state) {
    // The lambda keeps its own copy of the handle to the backend state.
    gateway = [backend_state](backend::WebSearchRequest request, const tools::CancelToken* token) {
      return backend::gateway_search(*backend_state, std::move(request), token);
    };
  }
  const std::string page_url = search_page_url();
  // Capturing page_url by reference is enough, as the function is called just within
  // run_web_search, while the string still lives.
  PageSearch page = [&page_url](const std::string& query, std::uint32_t count, const tools::CancelToken* token) {
    return html_search(page_url, query, count, token);
  };
  // A null gateway, not an empty function, says there is no account client; search then starts
  // with the missing account as its reason.
  return run_web_search(backend_state ? &gateway : nullptr, page, args, cancel, task_id, call_id);
}

void register_web_search_tool(tools::ToolRegistry& registry) {
  // The plus turns the lambda into a plain function pointer, so it cannot capture: the app,
  // arguments, token and identifiers all come out of the call.
  registry.add({"web_search", {}, tools::value(+[](const tools::ToolCall& call) {
                  return web_search_tool(app_of(call), call.args(), call.token, call.request.task_id,
                                         call.request.call_id);
                })});
}

}  // namespace nivora::web_search
