// Searching files, into the text of documents too, and the registration of every file tool.
#pragma once

#include <chrono>
#include <cstddef>

#include "tools/files/file_tools.hpp"

namespace nivora::tools::files {

// Registers the file tools, search_files among them.
void register_file_tools(ToolRegistry& registry);

// The one-argument form is the registered one; the form with options lets tests use small limits.
struct SearchOptions {
  std::size_t match_cap = 2000;
  std::chrono::milliseconds walk_budget{10'000};
  std::chrono::milliseconds handler_wait{30'000};
};
[[nodiscard]] ToolResult search_files(const Json& args, const SearchOptions& options);
[[nodiscard]] ToolResult search_files(const Json& args);

}  // namespace nivora::tools::files
