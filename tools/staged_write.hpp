// The tools' writers on the staged route (base/staged_file.hpp): the content is written, flushed and
// checked in a new file beside the target, the old file goes to the backup store, and then the new
// file is renamed over the target, so a failed or interrupted write never leaves a half-written target
// nor a temporary file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/staged_file.hpp"
#include "tools/backup.hpp"

namespace nivora::tools {

// Writes the whole content into the empty staged file through `fd`, which stays open (write_staged
// flushes and closes it, so an error the file system reports late is still seen); every write is
// checked. A writer that knows what a complete file looks like checks it before it returns.
using StagedWriter = std::function<std::expected<void, base::Failure>(int fd)>;

struct StagedFailure {
  base::Failure text;
  bool backup = false;  // the backup store refused or failed; nothing was written
};

struct StagedOptions {
  // New content for the file there, or a file that takes the name's place (a move: a link at the name
  // is replaced, not followed).
  WriteKind kind = WriteKind::content;
  // The mode of a new file (a copy takes its source's); a replaced file's content keeps that file's mode.
  std::optional<mode_t> new_file_mode;
};

// The backup id of the replaced file (none for a new file), or the first error: the writer's, the
// backup store's or the file system's. The staged file never outlives the call. A target that is a
// symbolic link stays one: the file it leads to is the one written.
[[nodiscard]] std::expected<std::optional<std::string>, StagedFailure> write_staged(const std::filesystem::path& target,
                                                                                    std::string_view operation,
                                                                                    const StagedWriter& write);
[[nodiscard]] std::expected<std::optional<std::string>, StagedFailure> write_staged(const std::filesystem::path& target,
                                                                                    std::string_view operation,
                                                                                    const base::StagedContent& write,
                                                                                    const StagedOptions& options);

// Writes all of `bytes` through `fd`, retrying short and interrupted writes.
[[nodiscard]] std::expected<void, base::Failure> write_all(int fd, std::string_view bytes);

}  // namespace nivora::tools
