// create_archive: files and folders packed into one ZIP archive, never including the archive itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/backup.hpp"
#include "tools/files/common.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/walk.hpp"
#include "tools/paths.hpp"
#include "tools/staged_write.hpp"
#include "tools/zip_writer.hpp"

namespace nivora::tools::files {
namespace {

namespace fs = std::filesystem;

std::string slashes(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

std::expected<void, base::Failure> pack_sources(const Json& paths, ZipWriter& zip, const struct stat& self,
                                                const struct stat* replaced) {
  auto is_self = [&](const struct stat& st) {
    return (st.st_dev == self.st_dev && st.st_ino == self.st_ino) ||
           (replaced != nullptr && st.st_dev == replaced->st_dev && st.st_ino == replaced->st_ino);
  };
  for (const auto& item : paths) {
    if (!item.is_string()) return std::unexpected(std::string("paths должен содержать строки"));
    auto source = absolute_path(item.get<std::string>());
    if (!source) return std::unexpected(source.error());
    struct stat st {};
    const bool exists = ::stat(source->c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode)) {
      const std::string name = last_component(*source);
      if (name.empty() || !base::is_valid_utf8(name)) return std::unexpected(std::string("Некорректное имя файла"));
      if (is_self(st)) continue;
      auto data = read_whole_file(*source);
      if (!data) return std::unexpected(data.error());
      if (auto added = zip.add(slashes(name), *data); !added) return added;
    } else if (exists && S_ISDIR(st.st_mode)) {
      std::string root = source->native();
      while (root.size() > 1 && root.ends_with('/')) root.pop_back();
      // Names start with the folder's own name; a root folder has none to give.
      const auto slash = root.rfind('/');
      const std::size_t cut = root == "/" ? 1 : slash + 1;
      std::expected<void, base::Failure> failure;
      walk_tree(root, {}, [&](const WalkEntry& entry) {
        if (entry.type != EntryType::file) return WalkStep::next;
        struct stat file_st {};
        if (::stat(entry.path.c_str(), &file_st) == 0 && is_self(file_st)) return WalkStep::next;
        auto data = read_whole_file(entry.path);
        if (!data) {
          failure = std::unexpected(data.error());
          return WalkStep::stop;
        }
        if (auto added = zip.add(slashes(base::lossy_utf8(std::string_view(entry.path).substr(cut))), *data); !added) {
          failure = added;
          return WalkStep::stop;
        }
        return WalkStep::next;
      });
      if (!failure) return failure;
    } else {
      return std::unexpected("Источник не найден: " + path_text(*source));
    }
  }
  return {};
}

}  // namespace

WriteResult create_archive(const Json& args) {
  auto destination = required_path_arg(args, "destination");
  if (!destination) return std::unexpected(destination.error());
  if (!args.contains("paths") || !args["paths"].is_array()) return std::unexpected(std::string("Нужен массив paths"));
  const Json& paths = args["paths"];
  if (auto made = ensure_parent_dirs(*destination); !made) return std::unexpected(made.error());
  const DosStamp stamp = dos_stamp_utc(static_cast<std::int64_t>(std::time(nullptr)));
  // The archive is written on the staged route: a failed pack (a full disk, an unreadable source)
  // leaves no archive, and a replaced one as it was.
  // The archive file being written is never packed, nor the one it replaces.
  struct stat replaced {};
  const bool replacing = ::stat(destination->c_str(), &replaced) == 0;
  auto backup = write_staged(*destination, "create_archive", [&](int fd) -> std::expected<void, base::Failure> {
    struct stat self {};
    ::fstat(fd, &self);
    // The archive writer closes the descriptor it is given; the staged file flushes its own.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno_text(errno));
    ZipWriter zip(copy, {.stamp = stamp});
    auto packed = pack_sources(paths, zip, self, replacing ? &replaced : nullptr);
    auto finished = zip.finish();
    if (!packed) return packed;
    return finished;
  });
  if (!backup) return std::unexpected(backup.error().text);
  return WrittenFile{path_text(*destination), *backup};
}

}  // namespace nivora::tools::files
