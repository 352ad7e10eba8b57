// The demo script: prepared request texts that the panel types by itself during demonstrations.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nivora::conversations {

// demo_script_read: nothing when NIVORA_DEMO_SCRIPT_PATH is not set, else the items (never empty)
// of the folder's 00_TASK.txt or of the JSON file {"items": [...]}.
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> read_demo_script(
    const char* configured_path);

}  // namespace nivora::conversations
