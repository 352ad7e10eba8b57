// The vision tool entry: the checks common to both tools, the backend client as the gateway, the trace.
#include "src/vision/vision.hpp"

#include "src/backend/backend_state.hpp"
#include "src/computer/computer.hpp"
#include "src/computer/session.hpp"
#include "src/core/app.hpp"
#include "src/core/tool_host.hpp"
#include "tools/trace.hpp"
#include "tools/vision/read_pdf_ocr.hpp"

namespace nivora::vision {

namespace tv = tools::vision;

// Connects the application to the vision tools: look_at_image, look_at_screen and the recognising
// variant of read_pdf. The registered handlers unpack a tool call into one of two entry functions,
// which look up the backend client in the application's states and wrap it in a
// BackendVisionGateway for the length of the call. The tool code asks the gateway for answers, and
// the gateway turns a backend error into the VisionFailure that code expects. The two look tools
// share their checks and a trace, while read_pdf hands even a missing backend on to its tool code.
std::expected<Json, tv::VisionFailure> BackendVisionGateway::vision(const tv::VisionRequest& request,
                                                                    const tools::CancelToken* cancel) {
  auto reply = state_->gateway_vision_callback(request, cancel);
  if (reply) return std::move(*reply);
  const backend::BackendError& error = reply.error();
  tv::VisionFailure failure;
  failure.code = error.code;
  failure.message = error.message;
  // A status of 0 is the backend error's way of saying there is no status, so the optional field
  // stays unset and does not carry a zero.
  if (error.status != 0) failure.status = error.status;
  if (error.details) failure.details = *error.details;
  return std::unexpected(std::move(failure));
}

namespace {

// The order of the checks decides which failure the caller sees when several apply: question,
// account, task id, then the desktop session. The name must already be one of the two known ones,
// because anything but look_at_image ends up at the screen.
std::expected<ValueWithImages, base::Failure> run_vision(App& app, std::string_view name, const Json& args,
                                                         const tools::CancelToken* cancel,
                                                         const std::optional<std::string>& task_id,
                                                         const std::optional<std::string>& call_id) {
  auto question = tv::require_question(args);
  if (!question) return std::unexpected(std::move(question.error()));
  auto state = app.states().get<backend::BackendState>();
  if (!state) return std::unexpected(std::string(tv::kNeedAccount));
  auto task = tv::require_task_id(task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  // A missing call id is tolerated and becomes an empty string, whereas a missing task id goes
  // through require_task_id and can end the call.
  const std::string call = call_id.value_or("");
  BackendVisionGateway gateway(std::move(state));
  if (name == "look_at_image") return tv::look_at_image(gateway, args, *question, cancel, *task, call);
  // Checked after the image branch has returned, so a refused desktop session blocks looking at
  // the screen but not at an image file.
  if (auto refusal = computer::session_refusal(computer::session_environment()))
    return std::unexpected(base::refused(*refusal));
  return look_at_screen(computer::services_for(app, cancel), gateway, args, *question, cancel, *task, call);
}

}  // namespace

std::expected<ValueWithImages, base::Failure> vision_tool(App& app, std::string_view name, const Json& args,
                                                          const tools::CancelToken* cancel,
                                                          const std::optional<std::string>& task_id,
                                                          const std::optional<std::string>& call_id) {
  // Rejecting other names here is what lets run_vision test for one name alone; it also happens
  // before the trace begins, so an unknown name leaves no trace entry.
  if (name != "look_at_image" && name != "look_at_screen") {
    return std::unexpected("Неизвестный vision tool: " + std::string(name));
  }
  auto trace = tools::trace_call_begin("vision " + std::string(name) + " " + tools::args_summary(args));
  auto outcome = run_vision(app, name, args, cancel, task_id, call_id);
  tools::trace_call_end(trace);
  return outcome;
}

std::expected<ValueWithImages, base::Failure> read_pdf_ocr_tool(App& app, const Json& args,
                                                                const tools::CancelToken* cancel,
                                                                const std::optional<std::string>& task_id,
                                                                const std::optional<std::string>& call_id) {
  auto state = app.states().get<backend::BackendState>();
  std::optional<BackendVisionGateway> gateway;
  // The gateway is built in place when there is a backend; otherwise the tool code gets a null
  // pointer and decides for itself, unlike the look tools, which fail with kNeedAccount.
  if (state) gateway.emplace(std::move(state));
  return tv::read_pdf_ocr(gateway ? &*gateway : nullptr, args, cancel, task_id, call_id);
}

namespace {

// Both look tools share this handler, and call.name() tells them apart further down.
std::expected<ValueWithImages, base::Failure> vision_call(const tools::ToolCall& call) {
  return vision_tool(app_of(call), call.name(), call.args(), call.token, call.request.task_id, call.request.call_id);
}

std::expected<ValueWithImages, base::Failure> ocr_call(const tools::ToolCall& call) {
  return read_pdf_ocr_tool(app_of(call), call.args(), call.token, call.request.task_id, call.request.call_id);
}

}  // namespace

void register_vision_tools(tools::ToolRegistry& registry) {
  using tools::PathUse;
  registry.add({"look_at_image", {{"path", PathUse::read}}, tools::value_with_images(vision_call)});
  registry.add({"look_at_screen", {}, tools::value_with_images(vision_call)});
  // Tied to the "ocr" condition, so this handler stands for that variant of read_pdf and not for
  // the whole tool.
  registry.add({.name = "read_pdf",
                .paths = {{"path", PathUse::read}},
                .handler = tools::value_with_images(ocr_call),
                .when = "ocr"});
}

}  // namespace nivora::vision
