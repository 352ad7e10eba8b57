// The core tool router: trace, stop gate, workspace guard, then the handler the tool registry holds for
// the name; and execute_tool, which runs it on one blocking-pool thread and answers through the sink.
#include <mutex>

#include "base/utf8.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tools/trace.hpp"
#include "tools/workspace_guard.hpp"

namespace nivora {

using tools::ToolCode;
using tools::ToolReply;

namespace {

constexpr std::string_view kStoppedBeforeStart = "Выполнение остановлено пользователем; действие не запускалось";
constexpr std::string_view kStoppedWaiting = "Выполнение остановлено пользователем; ожидание результата прервано";
constexpr std::string_view kToolFailedInside =
    "Инструмент завершился внутренней ошибкой; действие могло не выполниться";

std::optional<std::string> optional_string_field(const Json& value, const char* key, std::string& error) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    error = std::string("invalid type: ") + value.type_name() + ", expected a string for field `" + key + "`";
    return std::nullopt;
  }
  return value.get<std::string>();
}

// True when the JSON writer can write every string and key of the value (all of them UTF-8).
bool writable(const Json& value) {
  if (value.is_string()) return base::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!base::is_valid_utf8(key) || !writable(member)) return false;
    }
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!writable(element)) return false;
    }
  }
  return true;
}

// The same value with every string and key made UTF-8: a byte that starts no character becomes U+FFFD.
Json as_utf8(const Json& value) {
  if (value.is_string()) return base::lossy_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[base::lossy_utf8(key)] = as_utf8(member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(as_utf8(element));
    return out;
  }
  return value;
}

// The page's answer for a reply. A reader that passed on bytes of a file that are not UTF-8 (a cell, a sheet name)
// still gets its reply through, with those bytes replaced, rather than the JSON writer's refusal.
CommandReply page_answer(ToolReply reply) {
  Json answer = std::move(reply).to_json();
  if (!writable(answer)) answer = as_utf8(answer);
  return answer;
}

// One execute_tool call between its start and its one answer: the router's end, or the user's stop,
// whichever comes first; the other is dropped.
class PendingCall {
 public:
  PendingCall(ReplySink reply, std::string label, SharedCancelToken token)
      : reply_(std::move(reply)),
        label_(std::move(label)),
        token_(std::move(token)),
        trace_(tools::trace_detached_call_begin("ipc " + label_)) {}

  [[nodiscard]] const std::string& label() const { return label_; }

  void answer_stopped() {
    finish([this] {
      tools::trace_note_line("ipc", label_ + " abandoned by cancel");
      return CommandReply(page_answer(ToolReply::failure(std::string(kStoppedWaiting), ToolCode::stopped)));
    });
  }

  void answer(CommandReply reply) {
    finish([&] { return std::move(reply); });
  }

 private:
  void finish(const std::function<CommandReply()>& make) {
    ReplySink sink;
    CommandReply reply;
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      answered_ = true;
      reply = make();
      sink = std::move(reply_);
    }
    // This command's share of the token; the router's share keeps the entry while the tool runs.
    token_.reset();
    tools::trace_call_end(trace_);
    sink(std::move(reply));
  }

  std::mutex mutex_;
  bool answered_ = false;
  ReplySink reply_;
  std::string label_;
  SharedCancelToken token_;
  tools::TraceCallGuard trace_;
};

}  // namespace

std::expected<ToolRequest, std::string> parse_tool_request(const Json& value) {
  static constexpr const char* kFields[] = {"name",    "args",    "workspace_guard",
                                            "call_id", "task_id", "browser_session_id"};
  const Json* fields[6] = {};
  const Json null_value;
  if (value.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = value.find(kFields[i]);
      fields[i] = it == value.end() ? &null_value : &*it;
    }
    if (!value.contains("name")) return std::unexpected(std::string("missing field `name`"));
  } else if (value.is_array()) {
    if (value.empty())
      return std::unexpected(std::string("invalid length 0, expected struct ToolRequest with 6 elements"));
    if (value.size() > 6)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct ToolRequest with 6 elements");
    for (std::size_t i = 0; i < 6; ++i) fields[i] = i < value.size() ? &value[i] : &null_value;
  } else {
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct ToolRequest");
  }
  if (!fields[0]->is_string()) {
    return std::unexpected(std::string("invalid type: ") + fields[0]->type_name() +
                           ", expected a string for field `name`");
  }
  ToolRequest request;
  request.name = fields[0]->get<std::string>();
  request.args = *fields[1];
  std::string error;
  request.workspace_guard = optional_string_field(*fields[2], kFields[2], error);
  request.call_id = optional_string_field(*fields[3], kFields[3], error);
  request.task_id = optional_string_field(*fields[4], kFields[4], error);
  request.browser_session_id = optional_string_field(*fields[5], kFields[5], error);
  if (!error.empty()) return std::unexpected(error);
  return request;
}

std::string tool_call_label(const ToolRequest& request) {
  return "tool " + request.name + " call=" + request.call_id.value_or("") + " task=" + request.task_id.value_or("");
}

std::optional<ToolReply> cancel_gate(const tools::ToolRegistry& registry, const ToolRequest& request,
                                     const tools::CancelToken* token) {
  if (tools::is_cancelled(token)) return ToolReply::failure(std::string(kStoppedBeforeStart), ToolCode::stopped);
  if (request.workspace_guard) {
    const tools::ToolSpec* spec = registry.find(request.name, request.args);
    const std::span<const tools::PathArg> paths =
        spec != nullptr ? std::span(spec->paths) : std::span<const tools::PathArg>{};
    if (auto refusal = tools::check_workspace_guard(paths, request.args, *request.workspace_guard)) {
      return ToolReply::failure(std::move(*refusal), ToolCode::outside_workspace);
    }
  }
  return std::nullopt;
}

ToolReply run_tool_call(const ToolCallEnvironment& environment, std::string label, ToolRequest request,
                        const SharedCancelToken& token) {
  auto trace = tools::trace_call_begin(std::move(label));
  ToolReply reply;
  if (auto stopped = cancel_gate(*environment.registry, request, token.get())) {
    reply = std::move(*stopped);
  } else {
    reply = environment.registry->run(tools::ToolCall{request, token.get(), environment.host.get()});
  }
  tools::trace_call_end(trace);
  return reply;
}

void execute_tool_call(const ToolCallEnvironment& environment, const Json& raw, ReplySink reply) {
  auto request = parse_tool_request(raw);
  if (!request) return reply(std::unexpected(Json(argument_error("execute_tool", "request", request.error()))));

  SharedCancelToken token;
  if (request->call_id) {
    token = std::make_shared<tools::CancelToken>(tools::cancel_register(environment.cancels, *request->call_id));
  }
  auto call = std::make_shared<PendingCall>(std::move(reply), tool_call_label(*request), token);
  // The stop answers at once, from the stopping thread (or here, for a call stopped before it came).
  if (token) tools::cancel_on_stop(*token, [call] { call->answer_stopped(); });

  CommandReply answer;
  try {
    ToolReply result = run_tool_call(environment, call->label(), std::move(*request), token);
    // A stop that came while the tool returned wins, as the stop is looked at first.
    if (tools::is_cancelled(token.get())) return call->answer_stopped();
    answer = page_answer(std::move(result));
  } catch (const std::exception& e) {
    // A library's exception text (English, internal) is no answer for the user: it goes to the trace, and the
    // call is answered that it failed.
    tools::trace_note_line("ipc", call->label() + " failed inside: " + e.what());
    answer = command_error(std::string(kToolFailedInside));
  } catch (...) {
    answer = command_error(std::string(kToolFailedInside));
  }
  call->answer(std::move(answer));
  // The router's share goes as this returns, which lets the registry entry go.
}

}  // namespace nivora
