// The video tools in the application's registry; video_setup's progress reaches the main window.
#include "src/video/tools.hpp"

#include "src/core/app.hpp"
#include "src/core/tool_host.hpp"

namespace nivora::video {

namespace {

// An absent task or call id becomes JSON null, so the event has the same keys each time. The ids
// are captured by value, but `app` by reference, so the App must outlive the setup.
std::expected<Json, base::Failure> setup_call(const tools::ToolCall& call) {
  App& app = app_of(call);
  const Json task = call.request.task_id ? Json(*call.request.task_id) : Json(nullptr);
  const Json call_id = call.request.call_id ? Json(*call.request.call_id) : Json(nullptr);
  return video_setup(call.token, [&app, task, call_id](const SetupProgress& progress) {
    app.emit(std::string("main"), "video://setup-progress",
             Json{{"taskId", task},
                  {"callId", call_id},
                  {"stage", progress.stage},
                  {"received", progress.received},
                  {"total", progress.total ? Json(*progress.total) : Json(nullptr)}});
  });
}

}  // namespace

void register_video_tools(tools::ToolRegistry& registry) {
  using tools::PathUse;
  // Asked once and shared by all five tools. It looks at the build and not at the disk, so
  // installing the runtime later does not change what is offered.
  const bool offered = runtime_installable();
  registry.add({.name = "video_status", .paths = {}, .handler = tools::value(video_status), .offered = offered});
  registry.add({.name = "video_setup", .paths = {}, .handler = tools::value(setup_call), .offered = offered});
  registry.add({.name = "video_project",
                .paths = {{"path", PathUse::write}},
                .handler = tools::value(video_project),
                .offered = offered});
  registry.add({.name = "video_preview",
                .paths = {{"path", PathUse::write}},
                .handler = tools::video_preview(video_preview),
                .offered = offered});
  // The project is declared as read and only `output` as written, unlike video_project and
  // video_preview, which declare their `path` as written.
  registry.add({.name = "video_render",
                .paths = {{"path", PathUse::read}, {"output", PathUse::write}},
                .handler = tools::video_render(video_render),
                .offered = offered});
}

}  // namespace nivora::video
