// The core tool router: trace, stop gate, workspace guard, then exactly one handler by the tool name.
#include <condition_variable>

#include "src/core/app.hpp"
#include "src/tool_runtime/routes.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tools/dispatch.hpp"
#include "tools/trace.hpp"
#include "tools/workspace_guard.hpp"

namespace nivora {

using tools::ToolReply;

namespace {

constexpr std::string_view kStoppedBeforeStart = "Выполнение остановлено пользователем; действие не запускалось";
constexpr std::string_view kStoppedWaiting = "Выполнение остановлено пользователем; ожидание результата прервано";

template <class T>
Handled<ToolReply> map_value(Handled<T> result, auto build) {
  if (!result) return std::unexpected(std::move(result.error()));
  return build(std::move(*result));
}

std::optional<std::string> string_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct RouteRunner {
  const ToolCall& call;

  Handled<ToolReply> operator()(const route::Value& h) const {
    return map_value(h.run(call), [](Json v) { return ToolReply::success(std::move(v)); });
  }
  Handled<ToolReply> operator()(const route::PlainValue& h) const { return ToolReply::success(h.run(call)); }
  Handled<ToolReply> operator()(const route::Images& h) const {
    return map_value(h.run(call), [](ValueWithImages r) {
      return ToolReply::success(std::move(r.value), tools::image_artifacts(r.images));
    });
  }
  Handled<ToolReply> operator()(const route::File& h) const {
    return map_value(h.run(call), [](ValueWithFile r) {
      if (!r.file) return ToolReply::success(std::move(r.value));
      return tools::tool_outcome_with_artifact(std::move(r.value), tools::artifact_descriptor(r.file->path, r.file->kind));
    });
  }
  Handled<ToolReply> operator()(const route::Screenshot& h) const {
    return map_value(h.run(call), [](ValueWithScreenshot r) {
      if (!r.image) return ToolReply::success(std::move(r.value));
      return tools::tool_outcome_with_artifact(std::move(r.value), tools::artifact_descriptor(*r.image, "image"));
    });
  }
  Handled<ToolReply> operator()(const route::Paths& h) const {
    return map_value(h.run(call), [](PathsAndValue r) {
      return ToolReply::success(std::move(r.value), tools::file_artifacts(r.paths));
    });
  }
  Handled<ToolReply> operator()(const route::Document& h) const {
    return map_value(h.run(call), [](WrittenDocument r) {
      Json data = tools::merge_into_reply(tools::tool_reply_path(r.path, r.backup_id), r.extra);
      return tools::tool_outcome_with_artifact(
          std::move(data), tools::artifact_descriptor(r.path, tools::artifact_kind_for_extension(r.path)));
    });
  }
  Handled<ToolReply> operator()(const route::VideoRender& h) const {
    return map_value(h.run(call), [](Json v) {
      std::vector<tools::Artifact> artifacts;
      if (auto output = string_member(v, "output")) artifacts.push_back(tools::artifact_descriptor(*output, "file"));
      if (auto cover = string_member(v, "cover")) artifacts.push_back(tools::artifact_descriptor(*cover, "image"));
      return ToolReply::success(std::move(v), std::move(artifacts));
    });
  }
  Handled<ToolReply> operator()(const route::VideoPreview& h) const {
    return map_value(h.run(call), [](Json v) {
      auto artifacts = v.is_object() && v.contains("stills") ? tools::stills_artifacts(v["stills"])
                                                              : std::vector<tools::Artifact>{};
      return ToolReply::success(std::move(v), std::move(artifacts));
    });
  }
};

const NamedRoute* find_named(std::span<const NamedRoute> table, std::string_view name) {
  for (const auto& r : table) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

std::optional<Handled<ToolReply>> try_family(const FamilyRoute& family, const ToolCall& call) {
  if (family.matches == nullptr || !family.matches(call.request.name)) return std::nullopt;
  return run_route(family.handler, call);
}

Handled<ToolReply> route_call(const ToolCall& call) {
  const auto& routes = core_routes();
  const std::string& name = call.request.name;
  const auto unknown = [&] { return Handled<ToolReply>(std::unexpected(tools::unknown_tool_error(name))); };

  if (name.size() >= 8 && name.starts_with("browser_")) {
    std::string_view action = name;
    while (action.starts_with("browser_")) action.remove_prefix(8);
    const std::string session = call.request.browser_session_id.value_or("default");
    if (routes.browser.run == nullptr) return unknown();
    return routes.browser.run(call, action, session);
  }
  if (name == "read_pdf" && call.request.args.is_object()) {
    if (auto it = call.request.args.find("ocr"); it != call.request.args.end() && *it == Json(true)) {
      if (routes.read_pdf_ocr.run == nullptr) return unknown();
      return run_route(routes.read_pdf_ocr, call);
    }
  }
  if (auto answer = tools::dispatch_tool(name, call.request.args, call.token)) return std::move(*answer);
  if (const auto* r = find_named(routes.application, name)) return run_route(r->handler, call);
  if (auto answer = try_family(routes.excel, call)) return std::move(*answer);
  if (const auto* r = find_named(routes.office, name)) return run_route(r->handler, call);
  for (const FamilyRoute* family : {&routes.mail, &routes.ui_automation, &routes.computer}) {
    if (auto answer = try_family(*family, call)) return std::move(*answer);
  }
  return unknown();
}

std::optional<std::string> optional_string_field(const Json& value, const char* key, std::string& error) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    error = std::string("invalid type: ") + value.type_name() + ", expected a string for field `" + key + "`";
    return std::nullopt;
  }
  return value.get<std::string>();
}

}  // namespace

bool route_connected(const RouteHandler& handler) {
  return std::visit([](const auto& h) { return h.run != nullptr; }, handler);
}

Handled<ToolReply> run_route(const RouteHandler& handler, const ToolCall& call) {
  if (!route_connected(handler)) return std::unexpected(tools::unknown_tool_error(call.request.name));
  return std::visit(RouteRunner{call}, handler);
}

std::expected<ToolRequest, std::string> parse_tool_request(const Json& value) {
  static constexpr const char* kFields[] = {"name", "args", "workspace_guard", "call_id", "task_id",
                                            "browser_session_id"};
  const Json* fields[6] = {};
  const Json null_value;
  if (value.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = value.find(kFields[i]);
      fields[i] = it == value.end() ? &null_value : &*it;
    }
    if (!value.contains("name")) return std::unexpected(std::string("missing field `name`"));
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected(std::string("invalid length 0, expected struct ToolRequest with 6 elements"));
    if (value.size() > 6) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct ToolRequest with 6 elements");
    for (std::size_t i = 0; i < 6; ++i) fields[i] = i < value.size() ? &value[i] : &null_value;
  } else {
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct ToolRequest");
  }
  if (!fields[0]->is_string()) {
    return std::unexpected(std::string("invalid type: ") + fields[0]->type_name() + ", expected a string for field `name`");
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

std::optional<ToolReply> cancel_gate(const ToolRequest& request, const tools::CancelToken* token) {
  if (tools::is_cancelled(token)) return ToolReply::failure(std::string(kStoppedBeforeStart));
  if (request.workspace_guard) {
    if (auto refusal = tools::check_workspace_guard(request.args, *request.workspace_guard)) {
      return ToolReply::failure(std::move(*refusal));
    }
  }
  return std::nullopt;
}

std::expected<ToolReply, std::string> run_tool_call(App& app, std::string label, ToolRequest request,
                                                    SharedCancelToken token) {
  auto trace = tools::trace_call_begin(std::move(label));
  std::expected<ToolReply, std::string> result;
  if (auto stopped = cancel_gate(request, token.get())) {
    result = std::move(*stopped);
  } else {
    result = route_call(ToolCall{app, request, token.get()});
  }
  tools::trace_call_end(trace);
  return result;
}

std::expected<nlohmann::ordered_json, std::string> execute_tool_call(App& app, const Json& raw) {
  auto request = parse_tool_request(raw);
  if (!request) return std::unexpected(argument_error("execute_tool", "request", request.error()));

  SharedCancelToken token;
  if (request->call_id) {
    auto registry = app.states().get<CancelState>();
    if (registry) token = std::make_shared<tools::CancelToken>(tools::cancel_register(*registry, *request->call_id));
  }
  const std::string label = tool_call_label(*request);
  auto trace = tools::trace_call_begin("ipc " + label);

  // The router's outcome, handed over to this waiting command.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::expected<ToolReply, std::string> result;
    std::optional<std::string> fault;
  };
  auto outcome = std::make_shared<Outcome>();
  app.runtime().spawn_blocking([&app, label, req = std::move(*request), token, outcome]() mutable {
    std::expected<ToolReply, std::string> result;
    std::optional<std::string> fault;
    try {
      result = run_tool_call(app, label, std::move(req), token);
    } catch (const std::exception& e) {
      fault = std::string("tool task failed: ") + e.what();
    } catch (...) {
      fault = "tool task failed";
    }
    {
      std::lock_guard lock(outcome->mutex);
      outcome->result = std::move(result);
      outcome->fault = std::move(fault);
      outcome->done = true;
    }
    outcome->cv.notify_all();
    // Wakes the race below if it waits on the stop's wake-up.
    if (token) token->wakeup()->notify();
  });

  std::expected<nlohmann::ordered_json, std::string> answer;
  auto take_router = [&] {
    std::lock_guard lock(outcome->mutex);
    if (outcome->fault) return std::expected<nlohmann::ordered_json, std::string>(std::unexpected(*outcome->fault));
    if (!outcome->result) return std::expected<nlohmann::ordered_json, std::string>(ToolReply::failure(outcome->result.error()).to_json());
    return std::expected<nlohmann::ordered_json, std::string>(outcome->result->to_json());
  };
  if (token) {
    // On every wake-up the stop is looked at first, the router second: a tie goes to the stop.
    for (;;) {
      if (tools::is_cancelled(*token)) {
        tools::trace_note_line("ipc", label + " abandoned by cancel");
        answer = ToolReply::failure(std::string(kStoppedWaiting)).to_json();
        break;
      }
      bool done;
      {
        std::lock_guard lock(outcome->mutex);
        done = outcome->done;
      }
      if (done) {
        answer = take_router();
        break;
      }
      token->wakeup()->wait();
    }
  } else {
    std::unique_lock lock(outcome->mutex);
    outcome->cv.wait(lock, [&] { return outcome->done; });
    lock.unlock();
    answer = take_router();
  }
  token.reset();  // this command's share; the router's share keeps the entry while the tool runs
  tools::trace_call_end(trace);
  return answer;
}

}  // namespace nivora
