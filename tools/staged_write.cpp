// write_staged: base's staged file, placed by write_insured after the backup copy.
#include "tools/staged_write.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/files.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;

std::expected<void, base::Failure> write_all(int fd, std::string_view bytes) {
  // The base function returns 0 or an errno value, which becomes a failure of the write kind here.
  if (const int code = base::write_all(fd, bytes); code != 0) {
    return std::unexpected(
        base::or_kind(base::os_error_text(std::error_code(code, std::generic_category())), base::FailureKind::write));
  }
  return {};
}

std::expected<std::optional<std::string>, StagedFailure> write_staged(const fs::path& link_or_target,
                                                                      std::string_view operation,
                                                                      const base::StagedContent& write,
                                                                      const StagedOptions& options) {
  // Content goes to the file behind a link, so the backup and the rename both work on that file.
  // For a move the name itself is the target.
  const fs::path target = options.kind == WriteKind::content ? follow_links(link_or_target) : link_or_target;
  base::StagedWrite staged;
  // The staged file is created with the mode it will keep (the replaced file's, else a new file's), so
  // the new content is never readable by more users than the old one was.
  struct stat old {};
  const bool replacing = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // The mask keeps the permission, set-id and sticky bits and drops the file type. A file moved in
  // takes new_file_mode even when it replaces another.
  staged.mode = replacing && options.kind == WriteKind::content ? std::optional<mode_t>(old.st_mode & 07777)
                                                                : options.new_file_mode;
  // These two flags tell afterwards how far the write came: insuring is set before write_insured
  // is called, placing once it calls back to put the file in place.
  bool insuring = false;
  bool placing = false;
  std::optional<std::string> backup;
  staged.place = [&](const fs::path& finished) -> std::expected<void, base::Failure> {
    insuring = true;
    auto result = write_insured(
        target, operation,
        [&](const fs::path& path) -> std::expected<void, base::Failure> {
          placing = true;
          if (options.kind == WriteKind::moved_in) {
            // The rename replaces whatever stands at the name, a link included, without following
            // it.
            if (std::rename(finished.c_str(), path.c_str()) != 0) {
              return std::unexpected(base::or_kind(base::os_error_text(std::error_code(errno, std::generic_category())),
                                                   base::FailureKind::write));
            }
            return {};
          }
          return replace_with_staged(finished, path);
        },
        options.kind);
    if (!result) return std::unexpected(result.error());
    // Taken only after the placing succeeded, so an id is returned only for a finished write.
    backup = *result;
    return {};
  };
  auto written = base::write_staged_file(target, write, staged);
  // A failing writer leaves both flags false and a failing rename leaves both true, so neither
  // blames the backup. Only a stop between the two, insuring without placing, does.
  if (!written) return std::unexpected(StagedFailure{written.error(), insuring && !placing});
  return backup;
}

std::expected<std::optional<std::string>, StagedFailure> write_staged(const fs::path& target,
                                                                      std::string_view operation,
                                                                      const StagedWriter& write) {
  // Adapts a writer that wants a bare descriptor. The default options mean content that follows
  // links, with no mode given for a new file.
  return write_staged(
      target, operation, [&](base::StagedFile& file) { return write(file.fd()); }, StagedOptions{});
}

}  // namespace nivora::tools
