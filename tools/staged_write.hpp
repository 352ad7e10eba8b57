// Writing a file through a new file beside it: the content is written and flushed there first, the
// old file goes to the backup store, and then the new file is renamed over the target, so a failed or
// interrupted write never leaves a half-written target.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::tools {

// Writes the whole content into the empty staged file through `fd`, which stays open (write_staged
// flushes and closes it, so an error the file system reports late is still seen); every write is
// checked. A writer that knows what a complete file looks like checks it before it returns.
using StagedWriter = std::function<std::expected<void, std::string>(int fd)>;

struct StagedFailure {
  std::string text;
  bool backup = false;  // the backup store refused or failed; nothing was written
};

// The backup id of the replaced file (none for a new file), or the first error: the writer's, the
// backup store's or the file system's. The staged file never outlives the call. A target that is a
// symbolic link stays one: the file it leads to is the one written.
[[nodiscard]] std::expected<std::optional<std::string>, StagedFailure> write_staged(const std::filesystem::path& target,
                                                                                    std::string_view operation,
                                                                                    const StagedWriter& write);

// Writes all of `bytes` through `fd`, retrying short and interrupted writes.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace nivora::tools
