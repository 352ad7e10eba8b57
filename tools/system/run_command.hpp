// The run_command tool: one shell command line with a time limit, the user's stop and decoded output.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.hpp"

namespace nivora::tools::system {

// Registers the tools of this folder: run_command and get_system_info.
void register_system_tools(ToolRegistry& registry);

inline constexpr std::chrono::seconds kDefaultCommandLimit{120};
inline constexpr std::chrono::seconds kLargestCommandLimit{1800};
inline constexpr std::size_t kReplyCutChars = 50'000;
inline constexpr std::size_t kTimeoutMessageCutChars = 2'000;
inline constexpr char kStoppedByUser[] = "Выполнение остановлено пользователем";

// `timeout_seconds` read the tool's way: a non-negative JSON integer, 0 counting as 1 and anything
// above 1800 as 1800; every other form (missing, negative, 30.0, "30") gives 120.
[[nodiscard]] std::chrono::seconds command_time_limit(const nlohmann::json& args);

// Runs `command` with /bin/sh -c in a new process group, stdin from /dev/null, PATH rebuilt, under
// the time limit; the call's stop kills the group. The reply {exit_code, stdout, stderr, success,
// note?} or the tool's error text.
// A stop fails with the code stopped, the time limit with timeout.
// What the command leaves running in the background stays after the call, kept under the task's id:
// a stop of that task or the application's exit ends it (tools/background_jobs.hpp).
[[nodiscard]] std::expected<nlohmann::json, ToolError> run_command(const nlohmann::json& args, const CancelToken* token,
                                                                   std::string_view task_id = {});
// The registered form: the call's arguments, stop token and task.
[[nodiscard]] std::expected<nlohmann::json, ToolError> run_command_tool(const ToolCall& call);

}  // namespace nivora::tools::system
