// Remote file transfer: upload slots, storage PUT and GET, and saving what the phone sent.
#include "src/remote/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.hpp"

#include "src/conversations/attachments.hpp"
#include "src/conversations/phone_files.hpp"
#include "tools/data_folder.hpp"
#include "tools/paths.hpp"

namespace nivora::remote {

namespace {

using backend::HttpMethod;
using conversations::kMaxUploadBytes;

// Moves one file at a time between the computer and the object storage, holding its bytes in
// memory. An upload asks the backend for a slot and then sends the bytes to the address in the
// reply; a download starts from an address given by the caller. Both directions require
// is_storage_url to accept the address before the storage client is used, and both apply the same
// size limit. Failures come back as text for the page, and the system's error codes are worded by
// the helper below.
std::string os_error(int code) {
  return base::os_error_text(std::error_code(code, std::system_category()));
}

bool success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace

// A failure is kept as well: call_once does not run the body again once it has returned, so later
// calls give the same text. The static owns the client, and callers must not delete the pointer.
std::expected<backend::HttpClient*, std::string> remote_files_client() {
  static std::once_flag once;
  static std::unique_ptr<backend::HttpClient> client;
  static std::string failure;
  std::call_once(once, [] {
    backend::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(20);
    options.total_timeout = std::chrono::seconds(600);
    auto made = backend::HttpClient::create(options);
    if (made) {
      client = std::move(*made);
    } else {
      failure = "failed to build HTTP client for remote files: " + made.error();
    }
  });
  if (!client) return std::unexpected(failure);
  return client.get();
}

std::expected<nlohmann::ordered_json, std::string> upload_remote_file(backend::BackendState& backend,
                                                                      backend::HttpClient& storage,
                                                                      const std::filesystem::path& path) {
  auto name = conversations::check_upload_file(path);
  if (!name) return std::unexpected(name.error());
  auto read = base::read_whole_file(path);
  if (!read) return std::unexpected("Файл не читается: " + base::os_error_text(read.error()));
  std::string bytes = std::move(*read);
  // The limit is applied to the bytes really read, and their count is also the size announced in
  // the slot request.
  if (bytes.size() > kMaxUploadBytes) return std::unexpected(std::string("Файл больше 50 МБ"));
  const std::string mime = conversations::mime_type_for_path(*name);

  nlohmann::json slot_request{{"contentType", mime}, {"name", *name}, {"size", bytes.size()}};
  auto slot = backend.authorized_request(HttpMethod::post, "/remote/v1/files", slot_request);
  if (!slot) return std::unexpected(slot.error().message);
  const nlohmann::json& reply = *slot;
  // The type is tested before get, which would throw on a mismatch.
  if (!reply.is_object() || !reply.contains("fileId") || !reply["fileId"].is_string() ||
      reply["fileId"].get<std::string>().empty()) {
    return std::unexpected(std::string("Сервер не выдал место для файла"));
  }
  if (!reply.contains("uploadUrl") || !reply["uploadUrl"].is_string()) {
    return std::unexpected(std::string("Сервер не выдал ссылку для загрузки"));
  }
  const std::string upload_url = reply["uploadUrl"].get<std::string>();
  // The address comes from a reply, so it is checked before any byte of the file is sent there.
  if (!conversations::is_storage_url(upload_url, backend.base_url())) {
    return std::unexpected(std::string("Сервер выдал для загрузки чужой адрес"));
  }
  std::string content_type = mime;
  const auto pointer = nlohmann::json::json_pointer("/headers/Content-Type");
  // The slot may name the content type to send. A missing, non-string or invalid value leaves the
  // type derived from the file name.
  if (reply.contains(pointer) && reply[pointer].is_string() &&
      backend::valid_header_value(reply[pointer].get<std::string>())) {
    content_type = reply[pointer].get<std::string>();
  }
  backend::HttpRequest put;
  put.method = HttpMethod::put;
  put.url = upload_url;
  put.content_type = content_type;
  // Taken before the move below, after which `bytes` no longer holds the content.
  const std::uint64_t size = bytes.size();
  put.body = std::move(bytes);
  auto sent = storage.send(put);
  if (!sent) return std::unexpected("Нет связи с хранилищем: " + sent.error().description);
  if (!success(sent->status))
    return std::unexpected("Хранилище не приняло файл (" + std::to_string(sent->status) + ")");
  nlohmann::ordered_json out;
  out["fileId"] = reply["fileId"].get<std::string>();
  out["name"] = *name;
  out["size"] = size;
  return out;
}

// Fetches the whole body into memory first. The folder is not touched until the address, the
// status, the completeness and the size have passed.
std::expected<nlohmann::ordered_json, std::string> download_remote_file(backend::BackendState& backend,
                                                                        backend::HttpClient& storage,
                                                                        const std::filesystem::path& folder,
                                                                        const std::string& url,
                                                                        const std::string& name) {
  if (!conversations::is_storage_url(url, backend.base_url())) {
    return std::unexpected(std::string("Файл с телефона пришёл не из хранилища НИВОРЫ"));
  }
  backend::HttpRequest get;
  get.method = HttpMethod::get;
  get.url = url;
  auto answer = storage.send(get);
  if (!answer) return std::unexpected("Нет связи с хранилищем: " + answer.error().description);
  if (!success(answer->status))
    return std::unexpected("Хранилище не отдало файл (" + std::to_string(answer->status) + ")");
  // A good status can still come with a body that was cut short, so this is tested separately.
  if (answer->body_failure) return std::unexpected("Связь оборвалась: " + answer->body_failure->description);
  if (answer->body.size() > kMaxUploadBytes) return std::unexpected(std::string("Файл больше 50 МБ"));

  if (!tools::create_private_folders(folder)) {
    return std::unexpected("Не удалось создать папку: " +
                           base::os_error_text(std::error_code(errno, std::system_category())));
  }
  conversations::prune_old_files(folder);
  const std::string stored = conversations::remote_download_path(name);
  // The bytes go to a hidden temporary file first; only a complete file takes the stored name.
  const std::filesystem::path temporary = folder / ("." + stored + ".part");
  const std::filesystem::path target = folder / stored;
  // Takes the code by value: unlink may change errno, and the caller must still get the first
  // cause.
  auto fail = [&](int code) -> std::unexpected<std::string> {
    ::unlink(temporary.c_str());
    return std::unexpected("Не удалось сохранить файл: " + os_error(code));
  };
  // O_EXCL makes an existing file of this name an error. That return does not go through `fail`,
  // so a file this call did not create is left alone.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, tools::kPrivateFileMode);
  if (fd < 0) return std::unexpected("Не удалось сохранить файл: " + os_error(errno));
  int code = base::write_all(fd, answer->body);
  // The data is synced before the rename, so the stored name is not given to bytes that are still
  // only in the cache. The descriptor is closed in either case, and the first error is the one
  // kept.
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) return fail(code);
  // An existing target makes this fail with EEXIST instead of being overwritten, and the temporary
  // file is then removed.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) return fail(errno);
  return conversations::attachment_json(conversations::describe_file(target));
}

}  // namespace nivora::remote
