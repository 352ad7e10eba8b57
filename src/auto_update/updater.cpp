// Manifest check, streamed package download with its limits, signature rules, and the install into
// a versions folder with an atomic switch of the `current` link.
#include "src/auto_update/updater.hpp"

#include <archive.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "src/auto_update/outcome.hpp"
#include "src/backend/http_client.hpp"
#include "src/core_services/device_ids.hpp"
#include "tools/files/extract_support.hpp"
#include "tools/trace.hpp"

namespace nivora::auto_update {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Whole names are compared, so a host that merely begins with "localhost" does not pass. The IPv6
// address is accepted with and without its brackets.
bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

UpdateError update_error(std::string_view code, std::string message) {
  return UpdateError{std::string(code), std::move(message)};
}

// A request to the update host that broke off: `what` and the transport's own description.
UpdateError transport_error(const std::string& what, const backend::TransportFailure& failure) {
  // A timeout gets its own code, so a caller can tell a slow server from one that could not be
  // reached.
  if (failure.kind == backend::TransportFailureKind::timeout) {
    return update_error(kUpdateTimeout, what + "истекло время ожидания (" + failure.description + ")");
  }
  return update_error(kUpdateUnreachable, what + failure.description);
}

// A failed system call on the install folder: a folder the user may not write is its own kind.
std::string_view errno_code(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? kUpdatePermission : kUpdateFailed;
}

// The trusted comment's "key:value" pairs, separated by tabs.
std::map<std::string, std::string> comment_fields(std::string_view comment) {
  std::map<std::string, std::string> fields;
  while (!comment.empty()) {
    const auto tab = comment.find('\t');
    const std::string_view pair = comment.substr(0, tab);
    if (const auto colon = pair.find(':'); colon != std::string_view::npos) {
      fields.emplace(std::string(pair.substr(0, colon)), std::string(pair.substr(colon + 1)));
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return fields;
}

std::string version_text(const VersionTriple& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::string random_suffix() {
  std::string id = core_services::random_uuid_v4();
  // Takes the first 8 digits of the UUID text and the 4 after its first hyphen, 12 in all, which
  // keeps the folder name short.
  return id.substr(0, 8) + id.substr(9, 4);
}

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

Updater::Updater(UpdaterConfig config, MinisignPublicKey key, std::unique_ptr<backend::HttpClient> http)
    : config_(std::move(config)), key_(key), http_(std::move(http)) {}

Updater::~Updater() = default;

// Checks the configuration before anything is built, so an Updater exists only with a parsed key
// and a working HTTP client. The package test comes first: a copy owned by the system's packages
// gets that answer even if its address or key is not set.
std::expected<std::shared_ptr<Updater>, UpdateError> Updater::create(UpdaterConfig config) {
  if (config.installed_by_package) {
    return std::unexpected(update_error(kUpdateManaged, std::string(kUpdatesComeWithThePackage)));
  }
  if (config.endpoint.empty()) return std::unexpected(update_error(kUpdateFailed, "не задан адрес сервера обновлений"));
  if (config.public_key.empty())
    return std::unexpected(update_error(kUpdateSignature, "не задан открытый ключ обновлений"));
  auto key = parse_public_key(config.public_key);
  if (!key) return std::unexpected(update_error(kUpdateSignature, key.error()));
  backend::HttpClientOptions options;
  options.ca_file = config.ca_file;
  // One client serves both the manifest and the package, so its total limit is the longer of the
  // two; each request then sets its own timeout.
  options.total_timeout = std::max(config.check_timeout, config.download_timeout);
  auto http = backend::HttpClient::create(options);
  if (!http) return std::unexpected(update_error(kUpdateFailed, http.error()));
  return std::shared_ptr<Updater>(new Updater(std::move(config), *key, std::move(*http)));
}

// Applied to the manifest address and to the package address, which comes from the manifest. Plain
// http passes only when the configuration allows it and the host is the local machine.
std::expected<void, UpdateError> Updater::check_url(const std::string& url, std::string_view what) const {
  const auto parts = backend::parse_url_parts(url);
  if (!parts) return std::unexpected(update_error(kUpdateFailed, std::string(what) + ": неверный адрес " + url));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && config_.allow_loopback_http && is_loopback_host(parts->host)) return {};
  return std::unexpected(update_error(kUpdateFailed, std::string(what) + ": разрешён только https (" + url + ")"));
}

// An empty optional means there is nothing to offer, while an error means the check itself failed.
// The manifest is gathered in memory up to its limit, then tested field by field, and the first
// problem ends the check.
std::expected<std::optional<UpdateDescription>, UpdateError> Updater::check() {
  // Both placeholders are optional: an endpoint holding "{{target}}-{{arch}}" asks for
  // "linux-x86_64", and one without them is used as it stands.
  const std::string url = replace_all(replace_all(config_.endpoint, "{{target}}", "linux"), "{{arch}}", "x86_64");
  if (auto allowed = check_url(url, "адрес манифеста обновлений"); !allowed) return std::unexpected(allowed.error());
  std::string body;
  bool too_large = false;
  backend::HttpRequest request;
  request.url = url;
  request.timeout = config_.check_timeout;
  request.body_sink = [&](std::uint16_t, std::optional<std::uint64_t>, std::string_view chunk) {
    // Tested before appending, so `body` never grows past the limit; a body of exactly the limit
    // is still accepted.
    if (body.size() + chunk.size() > config_.max_manifest_bytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = http_->send(request);
  if (!response) return std::unexpected(transport_error("сервер обновлений недоступен: ", response.error()));
  // Looked at before the status and the body failure, so a body cut short by our own limit is
  // reported as too large and not as a broken connection.
  if (too_large) {
    return std::unexpected(update_error(
        kUpdateFormat, "манифест обновлений больше " + std::to_string(config_.max_manifest_bytes / kMiB) + " МБ"));
  }
  // Any status but 200 is refused before parsing, so an error page is not reported as a broken
  // manifest.
  if (response->status != 200) {
    return std::unexpected(
        update_error(kUpdateServerRefused, "сервер обновлений ответил " + std::to_string(response->status) + " " +
                                               std::string(backend::reason_phrase(response->status))));
  }
  if (response->body_failure) {
    return std::unexpected(transport_error("манифест обновлений не дочитан: ", *response->body_failure));
  }

  // With exceptions off, bad JSON gives a discarded value, which is no object, so the next test
  // catches it together with arrays and plain values.
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  auto unreadable = [](std::string why) {
    return std::unexpected(update_error(kUpdateFormat, "манифест обновлений не прочитан: " + why));
  };
  if (!manifest.is_object()) return unreadable("это не объект JSON");
  auto text_of = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = text_of(manifest, "version");
  if (!version) return unreadable("нет строки version");
  // Done before the build is looked up, so a manifest for the running or an older version needs no
  // valid `platforms`. Tags are ignored in the comparison: with 1.4.0 running, "1.4.0-2" is not
  // offered and "1.4.1" is.
  if (parse_version(*version) <= parse_version(config_.current_version)) return std::optional<UpdateDescription>{};
  // A version that did not start here is not offered again; a later one is.
  if (config_.install_root) {
    // The list is read anew at each check, so a failure recorded while the program runs already
    // counts. Versions are matched as whole text, not as triples.
    const auto failed = InstallRoot(*config_.install_root).failed_versions();
    if (std::find(failed.begin(), failed.end(), *version) != failed.end()) {
      tools::trace_note_line("update", "версия " + *version + " не предлагается: она здесь не запустилась");
      return std::optional<UpdateDescription>{};
    }
  }
  // The version becomes a folder name under `versions`, so a name with a slash or ".." must not
  // get any further.
  if (!safe_version_name(*version)) return unreadable("недопустимая версия «" + *version + "»");
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return unreadable("нет объекта platforms");
  const auto platform = platforms->find(std::string(kPlatformKey));
  if (platform == platforms->end() || !platform->is_object()) {
    return unreadable("нет сборки для " + std::string(kPlatformKey));
  }
  UpdateDescription update;
  update.version = *version;
  update.current_version = config_.current_version;
  auto package_url = text_of(*platform, "url");
  auto signature = text_of(*platform, "signature");
  if (!package_url || !signature) return unreadable("у сборки нет url или signature");
  update.url = *package_url;
  update.signature = *signature;
  update.notes = text_of(manifest, "notes");
  update.pub_date = text_of(manifest, "pub_date");
  std::string_view path = update.url;
  // The query and fragment go first, as they may contain slashes: "/dl/app-1.5.0.tar.zst?from=a/b"
  // gives "app-1.5.0.tar.zst". An address ending in '/' leaves no name and is refused. verify()
  // compares this name with the signed one.
  path = path.substr(0, path.find_first_of("?#"));
  update.file_name = std::string(path.substr(path.rfind('/') + 1));
  if (update.file_name.empty()) return unreadable("в адресе пакета нет имени файла");
  if (auto allowed = check_url(update.url, "адрес пакета обновления"); !allowed)
    return std::unexpected(allowed.error());
  return std::optional<UpdateDescription>(std::move(update));
}

// Gathers the package in memory and returns it only once its signature and signed comment hold;
// nothing is written to disk here. The address is checked again because the description comes from
// the caller.
std::expected<std::string, UpdateError> Updater::download(const UpdateDescription& update,
                                                          const DownloadProgress& progress) {
  if (auto allowed = check_url(update.url, "адрес пакета обновления"); !allowed)
    return std::unexpected(allowed.error());
  std::string package;
  std::optional<std::uint16_t> refused_status;
  bool too_large = false;
  backend::HttpRequest request;
  request.url = update.url;
  request.timeout = config_.download_timeout;
  request.body_sink = [&](std::uint16_t status, std::optional<std::uint64_t> declared, std::string_view chunk) {
    // An answer other than 200 stops at its first chunk, so the text of an error page neither
    // enters the package nor counts as progress.
    if (status != 200) {
      refused_status = status;
      return false;
    }
    // A declared size over the limit is refused at the first chunk. The running total covers an
    // answer that declares no size or sends more than it declared.
    if ((declared && *declared > config_.max_package_bytes) ||
        package.size() + chunk.size() > config_.max_package_bytes) {
      too_large = true;
      return false;
    }
    if (progress.on_chunk) progress.on_chunk(chunk.size(), declared);
    package.append(chunk);
    return true;
  };
  auto response = http_->send(request);
  if (!response) return std::unexpected(transport_error("пакет обновления не скачан: ", response.error()));
  // The status seen by the sink comes first, since the sink itself broke that transfer off. An
  // answer with an empty body may never reach the sink, so the response's own status is the
  // fallback.
  const std::uint16_t status = refused_status.value_or(response->status);
  if (status != 200) {
    return std::unexpected(update_error(kUpdateServerRefused, "сервер обновлений ответил " + std::to_string(status) +
                                                                  " " + std::string(backend::reason_phrase(status)) +
                                                                  " на запрос пакета"));
  }
  // As in check(), our own limit is reported ahead of the transfer failure it may cause.
  if (too_large) {
    return std::unexpected(update_error(
        kUpdateFormat, "пакет обновления больше " + std::to_string(config_.max_package_bytes / kMiB) + " МБ"));
  }
  if (response->body_failure) {
    return std::unexpected(transport_error("пакет обновления не докачан: ", *response->body_failure));
  }
  // Called when the bytes are complete but before they are verified, so a finished download can
  // still end in an error.
  if (progress.on_finished) progress.on_finished();
  if (auto verified = verify(update, package); !verified) return std::unexpected(verified.error());
  return package;
}

// Three things must hold: the signature over the package, the signed file name and version
// matching the description, and a version newer than the running one. download() and install()
// both call it. Each refusal carries the signature code, so a caller can tell it from a network or
// format error.
std::expected<void, UpdateError> Updater::verify(const UpdateDescription& update, const std::string& package) const {
  auto refused = [](std::string text) { return std::unexpected(update_error(kUpdateSignature, std::move(text))); };
  auto signature = parse_signature(update.signature);
  if (!signature) return refused(signature.error());
  // The comment is handed back only when its own signature holds too, so the fields read from it
  // below are signed values.
  auto comment = verify_minisign(key_, *signature, package);
  if (!comment) return refused(comment.error());
  // The signed comment ties the signature to this file and this version: an older signed package
  // offered under a new manifest entry is refused.
  const auto fields = comment_fields(*comment);
  const auto file = fields.find("file");
  // A missing field is refused just like a different one; the message then shows an empty name.
  if (file == fields.end() || file->second != update.file_name) {
    return refused("подпись относится к другому файлу («" + (file == fields.end() ? std::string() : file->second) +
                   "», а скачан «" + update.file_name + "»)");
  }
  const auto version = fields.find("version");
  // Compared as text, so "1.5" does not match "1.5.0" although both give the same triple.
  if (version == fields.end() || version->second != update.version) {
    return refused("подпись относится к другой версии («" +
                   (version == fields.end() ? std::string() : version->second) + "», а в манифесте " + update.version +
                   ")");
  }
  // Refuses a step back even when the signature and names agree: with 1.5.0 running, a correctly
  // signed 1.4.9 or 1.5.0 stops here. check() makes the same comparison, but this one rests on the
  // signed version.
  if (parse_version(version->second) <= parse_version(config_.current_version)) {
    return refused("подписанная версия " + version_text(parse_version(version->second)) + " не новее установленной " +
                   version_text(parse_version(config_.current_version)));
  }
  return {};
}

std::expected<fs::path, UpdateError> Updater::install(const UpdateDescription& update, const std::string& package,
                                                      UpdateTrigger when) {
  // Without an install root there is no `versions` folder to install into, so a program run from
  // elsewhere gets an explanation and nothing is changed.
  if (!config_.install_root) {
    return std::unexpected(update_error(
        kUpdateFailed, "обновление не установлено: программа запущена не из каталога установки (" +
                           config_.running_executable.string() + "), а из сборки; каталог " +
                           "установки — это <каталог>/versions/<версия>/nivora со ссылкой " + "<каталог>/current"));
  }
  // Checked again right before anything is written: the bytes in memory are the ones that were verified.
  if (auto verified = verify(update, package); !verified) return std::unexpected(verified.error());
  return install_package(*config_.install_root, update.version, package, config_.max_unpacked_bytes, when);
}

// Unpacks into a staging folder, moves it to its final name in one step and then records the
// trial; `current` is not touched, so a failure at any point leaves the running version starting
// as before. The signature is not checked here: a caller must have verified `package` first, as
// Updater::install does.
std::expected<fs::path, UpdateError> install_package(const fs::path& root, const std::string& version,
                                                     const std::string& package, std::uint64_t max_unpacked_bytes,
                                                     UpdateTrigger when) {
  if (!safe_version_name(version))
    return std::unexpected(update_error(kUpdateFormat, "недопустимая версия «" + version + "»"));
  const InstallRoot install_root(root);
  // Read before anything is written, since this version goes into the trial record as the one to
  // stay with.
  const auto previous = install_root.linked_version("current");
  if (!previous) {
    return std::unexpected(
        update_error(kUpdateFailed, "ссылка " + (root / "current").string() + " не ведёт в versions/<версия>"));
  }
  // Installing the current version again would swap out the very folder that `current` leads to.
  if (*previous == version)
    return std::unexpected(update_error(kUpdateFailed, "версия " + version + " уже установлена"));
  const fs::path versions = root / "versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec)
    return std::unexpected(
        update_error(errno_code(ec.value()), "не создан каталог " + versions.string() + ": " + ec.message()));
  // Staged inside `versions`, so the final rename stays within one folder and needs no copying.
  // The random suffix keeps two attempts at the same version apart.
  const fs::path staging = versions / (".staging-" + version + "-" + random_suffix());
  // mkdir also fails when the name exists, so this attempt cannot unpack into a folder that
  // already holds files.
  if (::mkdir(staging.c_str(), 0755) != 0) {
    // Saved at once, because building the message may itself change errno.
    const int error = errno;
    return std::unexpected(
        update_error(errno_code(error), "не создан каталог " + staging.string() + ": " + errno_text(error)));
  }
  // For failures from here until the folder has its final name: it removes the staging folder, so
  // a refused package leaves no files behind, and a failed cleanup does not hide the real error.
  auto failed = [&](std::string_view code, std::string text) -> std::expected<fs::path, UpdateError> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(update_error(code, std::move(text)));
  };

  {
    // The inner block ends the reader's life before the folder is renamed. Only tar is enabled,
    // plain or compressed with gzip, xz or zstd; another archive format ends in an error.
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_zstd(reader.get());
    // The reader works on the caller's bytes without copying them, so `package` must stay
    // unchanged until the block ends.
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
      const char* why = archive_error_string(reader.get());
      return failed(kUpdateFormat,
                    std::string("пакет обновления не распакован: ") + (why != nullptr ? why : "это не архив tar"));
    }
    const int staging_fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (staging_fd < 0) {
      const int error = errno;
      return failed(errno_code(error), errno_text(error));
    }
    tools::files::DirFd staging_dir(staging_fd);
    tools::files::ExtractOptions limits;
    // The unpacked size has its own limit, since a small compressed package can expand to far more
    // than the download limit allows.
    limits.max_unpacked_bytes = max_unpacked_bytes;
    auto unpacked = tools::files::unpack_archive_entries(reader.get(), staging_dir.get(), limits,
                                                         {"пакет обновления не распакован: ", true});
    if (!unpacked) return failed(kUpdateFormat, unpacked.error());
    struct stat st {};
    // The program must be a regular file that its owner may run. Links are not followed, so a link
    // named `nivora` does not count. The string is built because a string_view does not promise
    // the ending zero that the call needs.
    if (::fstatat(staging_dir.get(), std::string(kProgramName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
      return failed(kUpdateFormat, "в пакете обновления нет исполняемого файла " + std::string(kProgramName));
    }
  }

  // A folder of that version left by an earlier attempt is swapped out in one step and removed.
  const fs::path target = versions / version;
  // RENAME_NOREPLACE makes an existing target fail with EEXIST; a plain rename would silently
  // replace an empty folder and refuse a filled one.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Only EEXIST leads to the exchange; any other error ends the install with its own code. After
    // the exchange the target holds the new files and the staging name the old ones.
    if (errno != EEXIST || ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      const int error = errno;
      return failed(errno_code(error), "не удалось поставить " + target.string() + ": " + errno_text(error));
    }
    std::error_code ignored;
    // The staging path now names the older folder, so this removes the old files and not the new
    // ones. A failure is ignored, as the new version is already in place.
    fs::remove_all(staging, ignored);
  }

  // On trial from the version that runs now: `current` moves once the new version has come up.
  if (auto written = install_root.write_trial(TrialRecord{version, *previous, when, std::nullopt}); !written) {
    // The new folder stays, but without a trial record and with `current` unmoved. A later attempt
    // at the same version swaps it out.
    return std::unexpected(update_error(kUpdateFailed, "обновление не поставлено на пробу: " + written.error()));
  }
  // The path lies in the new version's own folder and not under `current`, which still leads to
  // the old one, so a caller can start the update from it.
  return install_root.program_of(version);
}

}  // namespace nivora::auto_update
