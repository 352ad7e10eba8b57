// Every tool the core serves: the tools library's, and those of the subsystems in src/ that own tools.
// A subsystem that adds tools registers them from its own folder and adds its call here.
#include "src/browser/browser.hpp"
#include "src/computer/computer.hpp"
#include "src/convert/convert_file.hpp"
#include "src/mail_tools/mail_tools.hpp"
#include "src/office_bridge/office_tools.hpp"
#include "src/programs/tools.hpp"
#include "src/shell_open/tools.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "src/video/tools.hpp"
#include "src/vision/vision.hpp"
#include "src/web_search/web_search.hpp"

namespace nivora {

void register_core_tools(tools::ToolRegistry& registry) {
  tools::register_library_tools(registry);
  shell_open::register_shell_open_tools(registry);
  programs::register_program_tools(registry);
  web_search::register_web_search_tool(registry);
  mail_tools::register_mail_tools(registry);
  computer::register_computer_tools(registry);
  browser::register_browser_tools(registry);
  vision::register_vision_tools(registry);
  video::register_video_tools(registry);
  office_bridge::register_office_tools(registry);
  convert::register_convert_tools(registry);
}

std::shared_ptr<const tools::ToolRegistry> core_tool_registry() {
  static const std::shared_ptr<const tools::ToolRegistry> registry = [] {
    auto built = std::make_shared<tools::ToolRegistry>();
    register_core_tools(*built);
    return built;
  }();
  return registry;
}

}  // namespace nivora
