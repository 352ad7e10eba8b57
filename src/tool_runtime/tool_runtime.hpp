// The tool runtime's core side: the tool request, the router that runs one call through the tool
// registry, the execute_tool command and the registry of every tool the core serves.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "src/core/command_layer.hpp"
#include "tools/cancel.hpp"
#include "tools/tool_registry.hpp"

namespace nivora {

class App;

// The managed cancel registry.
struct CancelState : tools::CancelState {};

using tools::ToolRequest;

// Every tool the core serves, registered by its owners: the tools library, and in src/ the opening
// tools, the program tools, web search, mail and computer use.
void register_core_tools(tools::ToolRegistry& registry);
// The registry start-up uses, built once.
[[nodiscard]] std::shared_ptr<const tools::ToolRegistry> core_tool_registry();

// Reads a request given as an object or as an array in field order; the error is the reader's reason.
[[nodiscard]] std::expected<ToolRequest, std::string> parse_tool_request(const Json& value);

// "tool <name> call=<id> task=<id>", empty texts for absent ids.
[[nodiscard]] std::string tool_call_label(const ToolRequest& request);

using SharedCancelToken = std::shared_ptr<tools::CancelToken>;

// The stop and the workspace guard (over the path arguments the tool registered) before any handler
// runs; a reply ends the call.
[[nodiscard]] std::optional<tools::ToolReply> cancel_gate(const tools::ToolRegistry& registry,
                                                          const ToolRequest& request, const tools::CancelToken* token);

// What execute_tool needs: the stops, the tools and their host.
struct ToolCallEnvironment {
  tools::CancelState cancels;
  std::shared_ptr<const tools::ToolRegistry> registry;
  std::shared_ptr<tools::ToolHost> host;  // none in tests of the runtime alone
};

// Runs one call on the calling (blocking-pool) thread: trace, gate, the registered handler, reply.
[[nodiscard]] tools::ToolReply run_tool_call(const ToolCallEnvironment& environment, std::string label,
                                             ToolRequest request, const SharedCancelToken& token);

// The execute_tool body, on the blocking-pool thread the command layer gives it: reads the request,
// registers its stop and runs the router on this thread, which answers through `reply`; a stop answers
// at once from the stopping thread, the tool running on to its end. No other thread waits for the call.
void execute_tool_call(const ToolCallEnvironment& environment, const Json& request, ReplySink reply);

// Connects execute_tool to a command layer (the application's, or a test's own).
void register_execute_tool(CommandLayer& commands, ToolCallEnvironment environment);

// Registers CancelState and the commands execute_tool (over `registry`), cancel_tool and file_change_preview.
void register_tool_runtime(App& app, std::shared_ptr<const tools::ToolRegistry> registry = core_tool_registry());

}  // namespace nivora
