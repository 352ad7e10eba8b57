// File helpers of the phone link: MIME table, the stored name of a file from the phone, upload checks.
#include "src/conversations/phone_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/core_services/device_ids.hpp"
#include "src/model/url.hpp"
#include "tools/data_folder.hpp"
#include "tools/paths.hpp"

namespace nivora::conversations {
namespace {

// Handles files that pass between this program and the phone: it names them, stores them, and
// decides what may be sent or fetched. A name from the phone goes through remote_download_path,
// and save_remote_file then creates the file under the name it is given. check_upload_file looks
// at a path before it is sent, and is_storage_url judges a link by its text alone. No state is
// kept between calls, and failures come back as message texts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kMimeTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"svg", "image/svg+xml"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"zip", "application/zip"},
    {"html", "text/html"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"md", "text/markdown"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// Counts code points, as names are cut in UTF-32. The byte limit is needed beside it: 120 Cyrillic
// letters take 240 bytes in UTF-8.
constexpr std::size_t kMaxNameChars = 120;
// 255 bytes of a file name less the UUID and its dash.
constexpr std::size_t kMaxNameBytes = 255 - 37;

std::u32string drop_trailing_dots_spaces(std::u32string text) {
  while (!text.empty() && (text.back() == U'.' || text.back() == U' ')) text.pop_back();
  return text;
}

std::u32string trim32(const std::u32string& text) {
  return base::utf8_decode(std::string(base::trim_unicode_space(base::utf8_encode(text))));
}

// The name cut to `limit` characters, keeping a short extension.
std::u32string shorten(const std::u32string& name, std::size_t limit) {
  // A dot in first place starts no extension. With limit 10, "abcdefghij.txt" keeps 10 - 1 - 3 = 6
  // characters of its stem and becomes "abcdef.txt".
  const auto dot = name.rfind(U'.');
  if (dot != std::u32string::npos && dot != 0) {
    const std::u32string extension = name.substr(dot + 1);
    if (extension.size() <= 10 && limit > extension.size() + 1) {
      return drop_trailing_dots_spaces(name.substr(0, limit - 1 - extension.size())) + U"." + extension;
    }
  }
  // Without an extension, or with one too long to keep, the end of the name is simply cut off.
  return drop_trailing_dots_spaces(name.substr(0, limit));
}

}  // namespace

std::string mime_type_for_path(const fs::path& path) {
  if (auto extension = path_extension(path)) {
    // The match is exact against the table's lower-case spellings; an unlisted extension gets the
    // generic binary type.
    for (const auto& [ext, mime] : kMimeTypes) {
      if (*extension == ext) return std::string(mime);
    }
  }
  return "application/octet-stream";
}

std::expected<fs::path, std::string> remote_files_dir() {
  auto attachments = tools::data_subdir("attachments");
  if (!attachments) return std::unexpected(std::string("Не найдена папка данных НИВОРЫ"));
  const fs::path remote = *attachments / "remote";
  // The message takes its reason from errno, so no other call may come between the failure and
  // reading it.
  if (!tools::create_private_folders(remote)) {
    return std::unexpected("Не удалось создать папку для файлов с телефона: " +
                           base::os_error_text(std::error_code(errno, std::system_category())));
  }
  return remote;
}

std::string remote_download_path(std::string_view name) {
  // Both separators count, whichever system the name comes from: "C:\dir\a.txt" gives "a.txt". A
  // name that ends in a separator leaves an empty part, which gets the fallback name below.
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::u32string safe;
  for (const char32_t c : base::utf8_decode(last)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    // Replaced rather than dropped, so "a:b?.txt" becomes "a_b_.txt". Separators need no case for
    // themselves, as the cut above removed them.
    if (c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|') {
      safe.push_back(U'_');
    } else {
      safe.push_back(c);
    }
  }
  // Trimming first brings dots hidden behind spaces to the front. The second trim removes spaces
  // that stood behind those dots: " .. a. " becomes ".. a.", then " a", then "a".
  safe = trim32(safe);
  std::size_t dots = 0;
  while (dots < safe.size() && safe[dots] == U'.') ++dots;
  safe = trim32(drop_trailing_dots_spaces(safe.substr(dots)));
  // Reached by names made only of dots, spaces or control characters.
  if (safe.empty()) safe = U"файл";
  if (safe.size() > kMaxNameChars) safe = shorten(safe, kMaxNameChars);
  // Characters of several bytes each could still pass the file-name limit: cut further.
  for (std::size_t limit = safe.size(); base::utf8_encode(safe).size() > kMaxNameBytes && limit > 1;) {
    // Drops one character per round, keeping a short extension. For 120 Cyrillic letters without
    // an extension it stops at 109, which take exactly 218 bytes.
    safe = shorten(safe, --limit);
  }
  // The UUID and dash take 37 bytes, so the whole name is at most 255. They also keep equal names
  // from the phone apart, which the exclusive create in save_remote_file relies on.
  return core_services::random_uuid_v4() + "-" + base::utf8_encode(safe);
}

std::expected<AttachmentInfo, std::string> save_remote_file(const fs::path& folder, const std::string& name,
                                                            std::string_view bytes) {
  if (!tools::create_private_folders(folder)) {
    return std::unexpected("Не удалось создать папку: " +
                           base::os_error_text(std::error_code(errno, std::system_category())));
  }
  // Runs before the new file exists, so this pass cannot touch it.
  prune_old_files(folder);
  const fs::path path = folder / name;
  // Takes the code as a value because a later call, such as the unlink below, may change errno.
  auto fail = [](int code) {
    return std::unexpected("Не удалось сохранить файл: " +
                           base::os_error_text(std::error_code(code, std::system_category())));
  };
  // O_EXCL refuses a name that is already there, so the unlink on failure removes a file this call
  // created, not an older one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, tools::kPrivateFileMode);
  if (fd < 0) return fail(errno);
  int code = base::write_all(fd, bytes);
  // A close can report a write that failed late. An earlier write error takes precedence, as it is
  // the first cause.
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(path.c_str());
    return fail(code);
  }
  return describe_file(path);
}

std::expected<std::string, std::string> check_upload_file(const fs::path& path) {
  std::error_code ec;
  // Looks at the path itself without following a link, so a link is refused whatever it points to.
  const auto link_status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(link_status)) return std::unexpected(std::string("Файл не найден"));
  if (fs::is_symlink(link_status)) return std::unexpected(std::string("Это не обычный файл"));
  if (fs::is_directory(link_status)) return std::unexpected(std::string("Это папка — сначала упакуйте её в ZIP"));
  // A FIFO or a device would block the upload or stream without end.
  if (!fs::is_regular_file(link_status)) return std::unexpected(std::string("Это не обычный файл"));
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(std::string("Файл не найден"));
  // A file of exactly 52,428,800 bytes still passes.
  if (size > kMaxUploadBytes) return std::unexpected(std::string("Файл больше 50 МБ"));
  const std::string name = tools::path_text(path.filename());
  if (base::trim_unicode_space(name).empty()) return std::unexpected(std::string("У пути нет имени файла"));
  return name;
}

// A link passes in one of two ways: https on the storage host or a subdomain of it, or a path
// under /_local/remote/ on the backend itself. Credentials in the link rule out both. Only the
// link's host is lower-cased for the first test, so storage_host must be given in lower case.
bool is_storage_url(const std::string& url, const std::string& backend_base, std::string_view storage_host) {
  auto parts = model::parse_url(url);
  if (!parts || parts->has_credentials) return false;
  const std::string host = base::ascii_lower(parts->host);
  // The character before the suffix must be a dot: "a.storage.nivora.app" passes,
  // "xstorage.nivora.app" does not. The size test comes first and keeps that index in range.
  if (parts->scheme == "https" && !parts->port &&
      (host == storage_host || (host.size() > storage_host.size() + 1 && host.ends_with(storage_host) &&
                                host[host.size() - storage_host.size() - 1] == '.'))) {
    return true;
  }
  auto backend = model::parse_url(backend_base);
  if (!backend) return false;
  auto default_port = [](const model::UrlParts& p) -> std::string {
    if (p.port) return *p.port;
    if (p.scheme == "http" || p.scheme == "ws") return "80";
    if (p.scheme == "https" || p.scheme == "wss") return "443";
    if (p.scheme == "ftp") return "21";
    return "";
  };
  return parts->scheme == backend->scheme && host == base::ascii_lower(backend->host) &&
         default_port(*parts) == default_port(*backend) && parts->path.starts_with("/_local/remote/");
}

}  // namespace nivora::conversations
