// copy_file, move_file, rename_file and create_directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/files.hpp"
#include "base/staged_file.hpp"
#include "tools/args.hpp"
#include "tools/backup.hpp"
#include "tools/files/common.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/paths.hpp"
#include "tools/staged_write.hpp"

namespace nivora::tools::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSameFile = "Источник и назначение — один и тот же файл";

// The source's bytes into the staged file, with the source's mode for a new file.
struct CopySource {
  int fd = -1;
  struct stat info {};
  ~CopySource() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::optional<std::string>, base::Failure> staged_copy(const fs::path& from, const fs::path& to,
                                                                     std::string_view operation, WriteKind kind) {
  CopySource source;
  auto opened = open_regular_file(from);
  if (!opened) return std::unexpected(opened.error());
  source.fd = *opened;
  if (::fstat(source.fd, &source.info) != 0) return std::unexpected(errno_text(errno));
  auto written = write_staged(
      to, operation, [&](base::StagedFile& file) { return base::copy_into_staged(source.fd, source.info, file); },
      StagedOptions{.kind = kind, .new_file_mode = source.info.st_mode & 0777});
  if (!written) return std::unexpected(written.error().text);
  return *written;
}

}  // namespace

WriteResult copy_file(const Json& args) {
  auto from = required_path_arg(args, "from");
  if (!from) return std::unexpected(from.error());
  auto to = required_path_arg(args, "to");
  if (!to) return std::unexpected(to.error());
  if (same_file(*from, *to)) return std::unexpected(std::string(kSameFile));
  if (auto made = ensure_parent_dirs(*to); !made) return std::unexpected(made.error());
  auto backup = staged_copy(*from, *to, "copy_file", WriteKind::content);
  if (!backup) return std::unexpected(backup.error());
  return WrittenFile{path_text(*to), *backup};
}

std::expected<WrittenFile, ToolError> move_file(const Json& args) {
  auto from = required_path_arg(args, "from");
  if (!from) return std::unexpected(from.error());
  auto to = required_path_arg(args, "to");
  if (!to) return std::unexpected(to.error());
  if (same_file(*from, *to)) return std::unexpected(std::string(kSameFile));
  if (auto allowed = guard_store_on_move(*from); !allowed) return std::unexpected(allowed.error());
  if (auto made = ensure_parent_dirs(*to); !made) return std::unexpected(made.error());
  struct stat source {};
  if (::lstat(from->c_str(), &source) != 0) return std::unexpected(ToolError(errno_text(errno), code_for_errno(errno)));
  // Within one file system the move is a rename. Across file systems a file is copied on the staged
  // route and the source deleted only after the complete copy has its name, so a failure at any step
  // keeps the source and leaves nothing at the destination.
  const auto rename_in = [&](const fs::path& target) -> std::expected<void, base::Failure> {
    if (::rename(from->c_str(), target.c_str()) == 0) return {};
    return std::unexpected(errno_text(errno));
  };
  struct stat folder {};
  const bool same_disk = ::stat(to->parent_path().c_str(), &folder) == 0 && folder.st_dev == source.st_dev;
  std::expected<std::optional<std::string>, base::Failure> backup;
  bool copied = false;
  struct stat content {};
  const bool regular = ::stat(from->c_str(), &content) == 0 && S_ISREG(content.st_mode);
  if (same_disk || !regular) {
    backup = write_insured(*to, "move_file", rename_in, WriteKind::moved_in);
  } else {
    backup = staged_copy(*from, *to, "move_file", WriteKind::moved_in);
    copied = true;
  }
  if (!backup) return std::unexpected(backup.error());
  if (copied) {
    std::error_code error;
    fs::remove(*from, error);
    if (error) return std::unexpected(ToolError(base::os_error_text(error), code_for_errno(error.value())));
  }
  return WrittenFile{path_text(*to), *backup};
}

WriteResult rename_file(const Json& args) {
  auto path = required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto new_name = required_str_arg(args, "new_name");
  if (!new_name) return std::unexpected(new_name.error());
  if (new_name->find_first_of("/\\") != std::string::npos) {
    return std::unexpected(std::string("new_name не должен содержать путь"));
  }
  // "." and ".." would name the folder itself or its parent, not a new name in it.
  if (*new_name == "." || *new_name == "..") {
    return std::unexpected("new_name «" + *new_name + "» — не имя файла: нужно новое имя в той же папке");
  }
  if (auto allowed = guard_store_on_move(*path); !allowed) return std::unexpected(allowed.error());
  std::string text = path->native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) {
    return std::unexpected(std::string("Нет родительского каталога"));
  }
  const fs::path target = trimmed.parent_path() / *new_name;
  std::optional<std::string> backup;
  auto do_rename = [&](const fs::path&) -> std::expected<void, base::Failure> {
    if (::rename(trimmed.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
    return {};
  };
  if (same_file(trimmed, target)) {
    if (auto done = do_rename(target); !done) return std::unexpected(done.error());
  } else {
    auto insured = write_insured(target, "rename_file", do_rename, WriteKind::moved_in);
    if (!insured) return std::unexpected(insured.error());
    backup = *insured;
  }
  return WrittenFile{path_text(target), backup};
}

std::expected<std::string, base::Failure> create_directory(const Json& args) {
  auto path = required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  if (auto allowed = guard_store_on_create(*path); !allowed) return std::unexpected(allowed.error());
  std::error_code error;
  fs::create_directories(*path, error);
  if (error) return std::unexpected(base::os_error_text(error));
  if (!fs::is_directory(*path, error)) return std::unexpected(errno_text(EEXIST));
  return path_text(*path);
}

}  // namespace nivora::tools::files
