// What a task's commands left running in the background (a server started with "&"): kept per task
// under the command's orphan collector, so that a stop of the task or the application's exit ends it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tools/process.hpp"

namespace nivora::tools {

// Keeps a held orphan collector (started with hold_after_status) whose command has ended and left
// processes below it, under the task's id (an empty id: only the exit ends them). Collectors whose
// processes have all ended by now are released and reaped on the way.
void keep_background_jobs(std::string_view task_id, std::unique_ptr<ChildProcess> collector);

// Kills the trees the task's commands left and reaps their collectors. Returns how many there were.
std::size_t end_background_jobs(std::string_view task_id);

// The same for every task: the application's exit.
std::size_t end_all_background_jobs();

}  // namespace nivora::tools
