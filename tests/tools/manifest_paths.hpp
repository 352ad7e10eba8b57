// The tools the build's tool manifest lists with a path argument of one use ("read" or "write"): what
// the generated tables of the writers and the readers must cover.
#pragma once

#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nivora::test {

inline std::set<std::string> manifest_tools_with_paths(const char* manifest_file, std::string_view use) {
  std::ifstream in(manifest_file);
  const nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
  std::set<std::string> out;
  if (!manifest.is_object() || !manifest["tools"].is_object()) return out;
  for (const auto& [name, tool] : manifest["tools"].items()) {
    for (const auto& path : tool.value("paths", nlohmann::json::array())) {
      if (path.value("use", "") == use) out.insert(name);
    }
  }
  return out;
}

}  // namespace nivora::test
