// Attachments: the description of a path, pasted data stored in the data folder, inline previews.
#include "src/conversations/attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <ctime>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/conversations/unicode.hpp"
#include "src/core_services/device_ids.hpp"
#include "tools/data_folder.hpp"
#include "tools/paths.hpp"

namespace nivora::conversations {
namespace {

// Turns paths and pasted data into attachment descriptions and small image previews. Pasted data
// is decoded and checked, written under a generated name in the attachments folder, and then
// described by the same function as a file picked from disk. Whether something is an image is
// decided by its extension through this table, never by its content. The extensions here must be
// lower-case, since the lookup compares them with a lower-cased one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kImageTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
}};

// The last component as the path holds it ("" for a path ending in a separator or "..").
std::string last_component(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "..") return {};
  return name;
}

}  // namespace

nlohmann::ordered_json attachment_json(const AttachmentInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = info.path;
  out["name"] = info.name;
  out["kind"] = info.kind;
  // Null means that no size applies (a directory or a missing path), which differs from a size of
  // 0.
  out["size"] = info.size ? nlohmann::ordered_json(*info.size) : nlohmann::ordered_json(nullptr);
  out["image"] = info.image;
  return out;
}

std::optional<std::string> path_extension(const fs::path& path) {
  const std::string name = last_component(path);
  const auto dot = name.rfind('.');
  // A leading dot alone marks a hidden name, not an extension: ".png" has none, while "a.tar.GZ"
  // gives "gz". A trailing dot, as in "name.", gives an empty extension rather than none.
  if (name.empty() || dot == std::string::npos || dot == 0) return std::nullopt;
  return base::lower_text(name.substr(dot + 1));
}

std::optional<std::string> image_kind_for_extension(const fs::path& path) {
  auto extension = path_extension(path);
  if (!extension) return std::nullopt;
  for (const auto& [ext, mime] : kImageTypes) {
    if (*extension == ext) return std::string(mime);
  }
  return std::nullopt;
}

AttachmentInfo describe_file(const fs::path& path) {
  AttachmentInfo info;
  info.path = tools::path_text(path);
  const std::string name = last_component(path);
  // A path such as "/a/b/" has no last component, so the whole path serves as the name.
  info.name = name.empty() ? info.path : tools::path_text(fs::path(name));
  std::error_code ec;
  // Follows symbolic links, so a link is described by its target and a dangling one is "missing".
  // A path whose status cannot be read is reported the same way.
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    info.kind = "missing";
    return info;
  }
  if (fs::is_directory(status)) {
    info.kind = "directory";
    return info;
  }
  info.kind = "file";
  const auto size = fs::file_size(path, ec);
  // If the size cannot be read, the entry stays a "file" with size 0, so a present size is no
  // proof that the read worked.
  info.size = ec ? 0 : size;
  info.image = image_kind_for_extension(path).has_value();
  return info;
}

// Reduces a pasted name to parts fit for a file name. "a/My report (1).Tar.GZ" loses its folder,
// splits at the last dot and gives {"My report 1Tar", "gz"}; ".png" has no extension and gives
// {"png", "bin"}. Neither part comes back empty.
std::pair<std::string, std::string> pasted_name_parts(std::string_view name) {
  const std::string component = last_component(fs::path(std::string(name)));
  const auto dot = component.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem_source = has_extension ? component.substr(0, dot) : component;
  std::u32string kept;
  for (const char32_t c : base::utf8_decode(stem_source)) {
    // Counts kept code points, not bytes or skipped characters; a stem of 40 Cyrillic letters
    // takes 80 bytes in UTF-8.
    if (kept.size() == 40) break;
    if (is_letter_or_digit(c) || c == U'-' || c == U'_' || c == U' ') kept.push_back(c);
  }
  // Trimming follows the cut, because the cut at 40 can itself leave a space at the end.
  std::string stem = std::string(base::trim_unicode_space(base::utf8_encode(kept)));
  if (stem.empty()) stem = "vstavka";
  std::string extension;
  if (has_extension) {
    for (const char c : base::lower_text(component.substr(dot + 1))) {
      if (extension.size() == 8) break;
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) extension.push_back(c);
    }
  }
  if (extension.empty()) extension = "bin";
  return {stem, extension};
}

std::expected<AttachmentInfo, std::string> save_pasted_file(const std::optional<fs::path>& attachments_folder,
                                                            std::string_view name, std::string_view data_base64,
                                                            std::chrono::system_clock::time_point now) {
  auto bytes = base::base64_decode(data_base64);
  if (!bytes) return std::unexpected("Не удалось разобрать вставленные данные: " + bytes.error());
  if (bytes->empty()) return std::unexpected(std::string("Вставленный файл пуст"));
  // The limit applies to the decoded bytes, not to the longer base64 text. All checks of the data
  // come before the folder is pruned, so refused data leaves the folder untouched.
  if (bytes->size() > kMaxPastedBytes) {
    return std::unexpected(std::string("Вставленный файл больше 32 МБ. Прикрепите его как файл с диска"));
  }
  if (!attachments_folder) return std::unexpected(std::string("Не удалось создать каталог для вставленных файлов"));
  prune_old_files(*attachments_folder);
  const auto [stem, extension] = pasted_name_parts(name);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The time has a resolution of one second, so the six random characters keep apart equal names
  // pasted within the same second.
  const std::string file_name =
      stem + "-" + stamp + "-" + core_services::random_uuid_v4().substr(0, 6) + "." + extension;
  const fs::path path = *attachments_folder / file_name;
  // O_NOFOLLOW: a link planted under the generated name must not redirect the write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, tools::kPrivateFileMode);
  int code = fd < 0 ? errno : base::write_all(fd, *bytes);
  // close() can be the first call to report a failed write, so its error counts too, but it does
  // not replace an earlier one.
  if (fd >= 0 && ::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    // Removes the partly written file; when open() itself failed there is nothing of ours to
    // remove.
    if (fd >= 0) ::unlink(path.c_str());
    return std::unexpected("Не удалось сохранить вставленный файл: " +
                           base::os_error_text(std::error_code(code, std::system_category())));
  }
  return describe_file(path);
}

std::optional<std::string> attachment_preview_data(const fs::path& path) {
  auto mime = image_kind_for_extension(path);
  if (!mime) return std::nullopt;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // Refuses directories and devices with an image extension before anything is opened.
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0 || size > kMaxPreviewBytes) return std::nullopt;
  auto bytes = base::read_whole_file(path);
  // The size is checked again because the file may have grown between the size lookup and the
  // read. At the limit of 16777216 bytes the base64 part is 22369624 characters long.
  if (!bytes || bytes->size() > kMaxPreviewBytes) return std::nullopt;
  return "data:" + *mime + ";base64," + base::base64_encode(*bytes);
}

}  // namespace nivora::conversations
