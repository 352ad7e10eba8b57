// The video tools as the application serves them.
#pragma once

#include "src/video/video.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::video {

// Registers the five video tools. A build that cannot install the runtime (no pinned Node.js digest
// or no complete lock file) serves them but does not offer them. video_setup's progress goes to the
// main window as the event `video://setup-progress` {taskId, callId, stage, received, total}.
void register_video_tools(tools::ToolRegistry& registry);

}  // namespace nivora::video
