// The tool runtime's commands: execute_tool, cancel_tool and file_change_preview, and its managed state.
#include "src/core/app.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tools/preview.hpp"
#include "tools/text.hpp"

namespace nivora {

namespace {

// True when the JSON writer can write every string and key of the value (all of them UTF-8).
bool writable(const nlohmann::ordered_json& value) {
  if (value.is_string()) return tools::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!tools::is_valid_utf8(key) || !writable(member)) return false;
    }
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!writable(element)) return false;
    }
  }
  return true;
}

}  // namespace

void register_tool_runtime(App& app) {
  app.states().manage(std::make_shared<CancelState>());
  auto& commands = app.commands();

  commands.set_body("execute_tool", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto answer = execute_tool_call(app, args.json("request"));
    if (!answer) return command_error(std::move(answer.error()));
    if (!writable(*answer)) {
      // A reply that cannot be written rejects with the writer's message.
      try {
        (void)answer->dump();
      } catch (const std::exception& e) {
        return command_error(e.what());
      }
    }
    return Json(*answer);
  });

  commands.set_body("cancel_tool", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
    if (auto registry = app.states().get<CancelState>()) tools::cancel_call(*registry, args.string("callId"));
    return Json();
  });

  commands.set_body("file_change_preview", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    Json body = Json::object();
    body["path"] = args.string("path");
    if (auto id = args.optional_string("backupId")) body["backup_id"] = *id;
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
