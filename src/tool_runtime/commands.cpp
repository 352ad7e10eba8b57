// The tool runtime's commands: execute_tool, cancel_tool and file_change_preview, and its managed states.
#include "src/core/app.hpp"
#include "src/core/tool_host.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tools/preview.hpp"

namespace nivora {

// The body is deferred: it returns no reply itself but hands the sink to execute_tool_call, which
// answers through it once. The environment is moved into the closure and so lives as long as the
// command body.
void register_execute_tool(CommandLayer& commands, ToolCallEnvironment environment) {
  commands.set_deferred_body("execute_tool", [environment = std::move(environment)](
                                                 const CommandArgs& args, const CommandContext&, ReplySink reply) {
    execute_tool_call(environment, args.json("request"), std::move(reply));
  });
}

void register_tool_runtime(App& app, std::shared_ptr<const tools::ToolRegistry> registry) {
  auto cancels = std::make_shared<CancelState>();
  // Managed on the app so that cancel_tool below can find, by type, the state in which
  // execute_tool registers its calls.
  app.states().manage(cancels);
  auto host = std::make_shared<AppToolHost>(app);
  app.states().manage(host);
  register_execute_tool(app.commands(), ToolCallEnvironment{*cancels, std::move(registry), host});
  auto& commands = app.commands();

  commands.set_body("cancel_tool", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
    // The answer is null whether or not anything was stopped. The stopped call reports through its
    // own execute_tool reply.
    if (auto stops = app.states().get<CancelState>()) tools::cancel_call(*stops, args.string("callId"));
    return Json();
  });

  commands.set_body("file_change_preview", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    Json body = Json::object();
    body["path"] = args.string("path");
    if (auto id = args.optional_string("backupId")) body["backup_id"] = *id;
    // A returned error and a thrown exception both end as a command error, so neither escapes the
    // command body.
    try {
      auto preview = tools::backup_preview(body);
      if (!preview) return command_error(std::move(preview.error()));
      return std::move(*preview);
    } catch (const std::exception& e) {
      return command_error(e.what());
    }
  });
}

}  // namespace nivora
