// The file tools: read, write, edit, copy, move, rename, list, describe, archive, deduplicate, batch rename
// (searching and the registration of them all: tools/file_search).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools {
class CancelToken;
}

namespace nivora::tools::files {

using Json = nlohmann::json;
using ToolResult = std::expected<Json, base::Failure>;
using WriteResult = std::expected<WrittenFile, base::Failure>;

// Reading tools answer with their reply object. The one-argument forms are the registered ones; the
// forms with options let tests use small limits.
[[nodiscard]] ToolResult read_file(const Json& args);
// A path that is not there fails with the code not_found (another system error with its own code).
[[nodiscard]] std::expected<Json, ToolError> file_info(const Json& args);

// Writing tools answer with the written path and the backup id; the registry builds the reply.
[[nodiscard]] WriteResult write_file(const Json& args);
[[nodiscard]] std::expected<WrittenFileCount, base::Failure> edit_file(const Json& args);
[[nodiscard]] WriteResult copy_file(const Json& args);
[[nodiscard]] std::expected<WrittenFile, ToolError> move_file(const Json& args);
[[nodiscard]] WriteResult rename_file(const Json& args);
// Only `path` is returned; there is never a backup.
[[nodiscard]] std::expected<std::string, base::Failure> create_directory(const Json& args);

struct ListOptions {
  std::size_t entry_cap = 3000;
  std::chrono::milliseconds listing_budget{10'000};
  std::chrono::milliseconds handler_wait{20'000};
};
[[nodiscard]] ToolResult list_directory(const Json& args, const ListOptions& options);
[[nodiscard]] ToolResult list_directory(const Json& args);

[[nodiscard]] WriteResult create_archive(const Json& args);

struct ExtractOptions {
  std::uint64_t max_entries = 200'000;
  std::uint64_t max_unpacked_bytes = 20ULL << 30;
  // The RAR unpacker child is killed with its process group when it runs longer or the call is stopped.
  std::chrono::milliseconds unpacker_time_limit{std::chrono::hours(2)};
  const CancelToken* cancel = nullptr;
};
// The whole reply object; the reply's artifact points to its `destination`.
// A RAR archive without an unpacker on the computer fails with needs_program; a stop and the time
// limit of the unpacker with stopped and timeout.
[[nodiscard]] std::expected<Json, ToolError> extract_archive(const Json& args, const ExtractOptions& options);
// The registered form: the call's cancel entry (if any) reaches the external unpacker.
[[nodiscard]] std::expected<Json, ToolError> extract_archive(const Json& args, const CancelToken* cancel);

struct DuplicateOptions {
  std::chrono::milliseconds time_limit{15'000};
  std::size_t max_candidates = 20'000;
};
[[nodiscard]] ToolResult find_duplicates(const Json& args, const DuplicateOptions& options);
[[nodiscard]] ToolResult find_duplicates(const Json& args);

[[nodiscard]] ToolResult batch_rename(const Json& args);

}  // namespace nivora::tools::files
