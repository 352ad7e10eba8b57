// Computer use connected to the application: services from the platform, the overlay state and commands.
#include "src/computer/computer.hpp"

#include "src/computer/overlay.hpp"
#include "src/computer/session.hpp"
#include "src/computer/ui_automation.hpp"
#include "src/core/app.hpp"
#include "src/core/tool_host.hpp"

namespace nivora::computer {

// Joins the computer and UI tools to the application. Registration puts one OverlayController into
// the application's managed state and gives two commands their bodies, which look that controller
// up again on each run. A tool call comes from the registry as a ToolCall, passes the session
// check, gets a Services built for that call alone, and ends in computer_tool or
// ui_automation_tool. The controller the commands drive also goes into Services as the capture
// exclusion, so it has to be managed before a tool call can pass it on.
void register_computer(App& app) {
  // Both callbacks hold app by reference, so app must outlive the controller. The monitor list is
  // read when the callback runs, not once at registration.
  app.states().manage(std::make_shared<OverlayController>(
      app.shell(),
      [&app](std::string_view event, const Json& payload) { app.emit(std::string(kOverlayLabel), event, payload); },
      [&app] { return overlay_monitors(app.services().screen.get()); }));

  app.commands().set_body("set_control_overlay",
                          [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
                            auto overlay = app.states().get<OverlayController>();
                            if (!overlay) return command_error("overlay is not available");
                            if (!args.boolean("active")) {
                              overlay->deactivate();
                              return Json();
                            }
                            if (auto shown = overlay->activate(); !shown) return command_error(shown.error());
                            return Json();
                          });
  app.commands().set_body("move_agent_cursor", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
    // Without a controller the move is dropped and the reply is still null, whereas
    // set_control_overlay answers with an error.
    if (auto overlay = app.states().get<OverlayController>()) {
      const Json kind = args.optional_string("kind") ? Json(*args.optional_string("kind")) : Json(nullptr);
      overlay->move_cursor(args.number("x"), args.number("y"), kind);
    }
    return Json();
  });
}

Services services_for(App& app, const tools::CancelToken* cancel) {
  auto& platform = app.services();
  Services services;
  services.screen = platform.screen.get();
  services.windows = platform.windows.get();
  services.input = platform.input.get();
  services.accessibility = platform.accessibility.get();
  // Services holds a plain pointer, and the handle returned by states().get ends with this
  // statement, so the managed state must keep the controller alive for the whole call.
  services.exclusion = app.states().get<OverlayController>().get();
  services.cancel = cancel;
  return services;
}

std::expected<ComputerOutcome, base::Failure> run_computer_tool(App& app, std::string_view name, const Json& args,
                                                                const tools::CancelToken* cancel) {
  // Checked before services_for, so a refused session never reaches a tool or its arguments.
  if (auto refusal = session_refusal(session_environment())) return std::unexpected(base::refused(*refusal));
  return computer_tool(services_for(app, cancel), name, args);
}

std::expected<Json, base::Failure> run_ui_tool(App& app, std::string_view name, const Json& args,
                                               const tools::CancelToken* cancel) {
  if (auto refusal = session_refusal(session_environment())) return std::unexpected(base::refused(*refusal));
  return ui_automation_tool(services_for(app, cancel), name, args);
}

namespace {

std::expected<tools::ValueWithScreenshot, base::Failure> computer_tool_call(const tools::ToolCall& call) {
  auto outcome = run_computer_tool(app_of(call), call.name(), call.args(), call.token);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return tools::ValueWithScreenshot{std::move(outcome->reply), std::move(outcome->image_path)};
}

std::expected<Json, base::Failure> ui_tool_call(const tools::ToolCall& call) {
  return run_ui_tool(app_of(call), call.name(), call.args(), call.token);
}

}  // namespace

void register_computer_tools(tools::ToolRegistry& registry) {
  // One function serves all the names: the registry entry carries the name, and run picks the tool
  // from call.name() when the call arrives.
  for (const std::string_view name : computer_tool_names()) {
    registry.add({name, {}, tools::value_with_screenshot(computer_tool_call)});
  }
  for (const std::string_view name : ui_automation_tool_names()) registry.add({name, {}, tools::value(ui_tool_call)});
}

}  // namespace nivora::computer
