// The system tools as the registry knows them: run_command and get_system_info.
#include "tools/system/run_command.hpp"
#include "tools/system/system_info.hpp"

namespace nivora::tools::system {

void register_system_tools(ToolRegistry& registry) {
  registry.add({"run_command", {{"cwd", PathUse::read}}, value(run_command_tool)});
  registry.add({"get_system_info", {}, plain_value(get_system_info)});
}

}  // namespace nivora::tools::system
