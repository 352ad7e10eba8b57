// Whole-file reads and durable whole-file writes: the one implementation the stores of every layer use.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/failure.hpp"

namespace nivora::base {

// The system's message for an error, as "<message> (os error <code>)" (other categories: the message),
// of the kind its errno gives (a missing file, a refused access, a full disk, …).
[[nodiscard]] Failure os_error_text(const std::error_code& error);

// Writes every byte to an open descriptor; 0 or the errno of the failure (EIO when nothing is taken).
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// Opens a regular file (through links) for reading. Anything else is refused before it is opened
// (opening a FIFO waits for a writer, a device may act on the open) and again on the open descriptor,
// in case the name changed meanwhile: is_a_directory for a folder, invalid_argument for a FIFO, socket
// or device. The caller closes the descriptor.
[[nodiscard]] std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path);
// The whole regular file, opened as open_regular_file does, or the system's error.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// A regular file open for reading, with what fstat told of it.
struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
  struct ::stat info {};
};
// Opens `name` in the folder `dir_fd` (AT_FDCWD: a path) for a caller that has seen it to be a regular
// file (a folder walk's entry type): the open never blocks, whatever took the name's place meanwhile, a
// final link is refused unless `follow_last_link`, and only a regular file comes back, checked on the
// open descriptor (errors as open_regular_file's). The caller closes it or hands it to read_opened_file.
[[nodiscard]] std::expected<OpenedFile, std::error_code> open_file_at(int dir_fd, const char* name,
                                                                      bool follow_last_link);
// The whole of a file open_file_at opened; the descriptor is closed.
[[nodiscard]] std::expected<std::string, std::error_code> read_opened_file(const OpenedFile& file);

// Creates the folder and the missing folders above it, each new one with `mode`; existing ones stay
// as they are.
[[nodiscard]] std::error_code create_folders(const std::filesystem::path& folder, mode_t mode);

struct DurableWrite {
  // The mode the new file is created with (the temporary file has it from the start, so the content is
  // never readable by more than its final mode allows). Files of the data and configuration folders: 0600.
  mode_t mode = 0600;
  // The mode of any folder above the file that has to be created.
  mode_t folder_mode = 0700;
  // The temporary file beside the target; empty: "<target>.tmp".
  std::filesystem::path temporary = {};
};

// Replaces `target` with `bytes` so that after a crash or a power loss it holds either its old content
// or the whole new one: the bytes go to a temporary file in the same folder, created afresh (a left-over
// one is removed first, a link there is never followed), flushed to the disk, renamed over the target,
// and the folder is flushed too so that the rename itself is on the disk. On failure the temporary file
// is removed and the target stays as it was.
[[nodiscard]] std::expected<void, std::error_code> write_file_durably(const std::filesystem::path& target,
                                                                      std::string_view bytes,
                                                                      const DurableWrite& options = {});

}  // namespace nivora::base
