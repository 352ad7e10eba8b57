// The tool runtime's core side: the tool request, the router that runs one call, and its commands.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "src/core/command_table.hpp"
#include "tools/cancel.hpp"
#include "tools/tool_reply.hpp"

namespace nivora {

class App;

// The managed cancel registry.
struct CancelState : tools::CancelState {};

// What the page sends with `execute_tool`.
struct ToolRequest {
  std::string name;
  Json args;  // null when absent
  std::optional<std::string> workspace_guard;
  std::optional<std::string> call_id;
  std::optional<std::string> task_id;
  std::optional<std::string> browser_session_id;
};

// Reads a request given as an object or as an array in field order; the error is the reader's reason.
[[nodiscard]] std::expected<ToolRequest, std::string> parse_tool_request(const Json& value);

// "tool <name> call=<id> task=<id>", empty texts for absent ids.
[[nodiscard]] std::string tool_call_label(const ToolRequest& request);

using SharedCancelToken = std::shared_ptr<tools::CancelToken>;

// The stop and the workspace guard before any handler runs; a reply ends the call.
[[nodiscard]] std::optional<tools::ToolReply> cancel_gate(const ToolRequest& request, const tools::CancelToken* token);

// Runs one call on the calling (blocking-pool) thread: trace, gate, route, reply.
[[nodiscard]] std::expected<tools::ToolReply, std::string> run_tool_call(App& app, std::string label,
                                                                         ToolRequest request, SharedCancelToken token);

// The `execute_tool` body: registers the call, runs the router on the blocking pool and races it
// against the call's stop. The reply as the page sees it, or the rejection text.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> execute_tool_call(App& app, const Json& request);

// Registers CancelState and the commands execute_tool, cancel_tool and file_change_preview.
void register_tool_runtime(App& app);

}  // namespace nivora
