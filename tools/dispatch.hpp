// The tools library's dispatcher: one table of tool names, each with the shape of its handler's result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/tool_reply.hpp"

namespace nivora::tools {

class CancelToken;

using ToolResult = std::expected<Json, std::string>;

// The router's answer for a name that no handler takes (also for routes not connected yet).
[[nodiscard]] std::string unknown_tool_error(std::string_view name);

struct WrittenFileCount {
  std::string path;
  std::optional<std::string> backup_id;
  std::uint64_t replaced = 0;
};
struct WrittenFileDetails {
  std::string path;
  std::optional<std::string> backup_id;
  Json extra;
};
struct PageFiles {
  std::vector<std::string> paths;
  std::optional<std::string> backup_id;
  Json object;
};

// Handler shapes. The handler's type decides how its result becomes the reply, so a handler can
// only be connected under the shape it really has; a null handler is a route not connected yet.
namespace shape {
struct Value { ToolResult (*run)(const Json& args); };
struct CancellableValue { ToolResult (*run)(const Json& args, const CancelToken* token); };
struct PlainValue { Json (*run)(); };
struct Written { std::expected<WrittenFile, std::string> (*run)(const Json& args); std::string_view kind; };
struct WrittenCount { std::expected<WrittenFileCount, std::string> (*run)(const Json& args); std::string_view kind; };
struct WrittenDetails { std::expected<WrittenFileDetails, std::string> (*run)(const Json& args); std::string_view kind; };
struct CreatedFolder { std::expected<std::string, std::string> (*run)(const Json& args); };
struct ExtractedArchive { ToolResult (*run)(const Json& args, const CancelToken* token); };
struct Pages { std::expected<PageFiles, std::string> (*run)(const Json& args); };
}  // namespace shape

using LibraryHandler = std::variant<shape::Value, shape::CancellableValue, shape::PlainValue, shape::Written,
                                    shape::WrittenCount, shape::WrittenDetails, shape::CreatedFolder,
                                    shape::ExtractedArchive, shape::Pages>;

struct LibraryTool {
  std::string_view name;
  LibraryHandler handler;
};

// The 39 tools of the library, in table order.
[[nodiscard]] std::span<const LibraryTool> library_tools();

// Runs the named tool with the arguments as the page sent them. Nothing ("not mine") for a name
// outside the table; the reply, or the handler's error text unchanged, otherwise.
[[nodiscard]] std::optional<std::expected<ToolReply, std::string>> dispatch_tool(std::string_view name,
                                                                                const Json& args,
                                                                                const CancelToken* token);

}  // namespace nivora::tools
