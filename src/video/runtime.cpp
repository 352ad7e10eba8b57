// The video runtime: its folder and marker, the readiness flags, the installation and the status.
#include <archive.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/video/digest.hpp"
#include "src/video/video.hpp"
#include "tools/data_folder.hpp"
#include "tools/files/extract_support.hpp"
#include "tools/paths.hpp"
#include "tools/system/program_locator.hpp"

#ifndef NIVORA_VIDEO_NODE_DIST
#define NIVORA_VIDEO_NODE_DIST "https://nodejs.org/dist"
#endif
#ifndef NIVORA_VIDEO_NODE_SHA256
#define NIVORA_VIDEO_NODE_SHA256 ""
#endif

namespace nivora::video {

namespace {

constexpr std::string_view kMarkerName = "nivora-video.json";
// Half an hour. The npm step and the browser step are each given this limit anew, so together they
// may take up to an hour; the download does not use it.
constexpr std::chrono::seconds kInstallLimit{1800};

// Call it straight after the failed system call: another library call in between may overwrite
// errno.
std::string errno_text() {
  return std::strerror(errno);
}
std::string error_text(const std::error_code& ec) {
  return ec.message();
}

// Turns CR LF into LF and keeps a lone CR: "a\r\nb\rc" becomes "a\nb\rc". The digests below are
// taken over this form, so a checkout with other line ends does not make an installed runtime look
// outdated.
std::string lf_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// stat follows symbolic links, so a link to a regular file counts. A missing or unreachable path
// is simply false.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The length test makes two equal strings of another length, two empty ones included, no match.
// Letter case does not matter, since hexadecimal digests are written both ways.
bool same_hex(std::string_view a, std::string_view b) {
  return a.size() == 64 && base::ascii_iequals(a, b);
}

// The cast to unsigned char is needed because isxdigit is undefined for negative char values,
// which bytes above 127 can give.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A path that is not there is no error either, so callers may clean up without first asking what
// exists.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// An unpacking area goes whole, also when the archive made folders without write access (a user who is
// not root cannot take the entries out of those).
void remove_unpacked(const fs::path& path) {
  std::error_code ec;
  // The owner's rights are added to a folder before the iterator steps into it, so a closed folder
  // opens in time for the walk to reach the folders inside it.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Setting permissions follows links, so without the symlink test a link in the archive could
    // change the mode of a folder outside the unpacking area.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  remove_quietly(path);
}

// A folder that already exists counts as success, and missing parents are made too, so every step
// can call this without looking first.
std::expected<void, base::Failure> create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(error_text(ec));
  return {};
}

// One setup at a time: the folder is shared and the steps are not safe to interleave.
std::mutex setup_mutex;

std::expected<void, base::Failure> unpack_node(const fs::path& archive_path, const fs::path& staging) {
  // The deleter frees the reader on each return below, the early ones included.
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_gzip(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    // libarchive may have no message to give, and adding a null pointer to a std::string is
    // undefined, hence the fallback text.
    const char* why = archive_error_string(reader.get());
    return std::unexpected(std::string("Архив повреждён: ") + (why != nullptr ? why : "это не архив tar"));
  }
  // O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile. The entries are then unpacked against this descriptor, not
  // against a path.
  const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  tools::files::DirFd root(fd);
  tools::files::ExtractOptions limits;
  // 2 × 2^30 = 2147483648 bytes, that is 2 GiB. The ULL suffix matters: the same shift on a plain
  // int does not fit in 32 bits.
  limits.max_unpacked_bytes = 2ULL << 30;
  return tools::files::unpack_archive_entries(reader.get(), root.get(), limits, {"Архив повреждён: ", true});
}

// One setup run. `source` and `progress` are references to the caller's objects, so a Setup must
// not outlive the call that made it. What has been achieved is kept in the marker on disk and not
// here, which is why the methods can be const.
struct Setup {
  const RuntimeSource& source;
  const tools::CancelToken* cancel;
  const SetupProgressSink& progress;
  fs::path runtime;

  // The sink may be empty, as it is by default, and calling an empty std::function throws, so it
  // is tested on each report.
  void report(std::string stage, std::uint64_t received = 0, std::optional<std::uint64_t> total = std::nullopt) const {
    if (progress) progress(SetupProgress{std::move(stage), received, total});
  }

  // Downloads into a ".part" file, compares its digest, gives it the final name, unpacks into
  // "node.tmp" and moves the inner folder to "node". The previous "node" stays untouched until the
  // new one is fully unpacked.
  std::expected<void, base::Failure> install_node() const {
    const fs::path downloads = runtime / "downloads";
    const fs::path staging = runtime / "node.tmp";
    // Whatever the end, nothing of the download and the unpacking stays: a refused or broken archive,
    // a failed download and a stop leave the runtime folder as it was.
    struct Tidy {
      // Both references point to locals declared before the guard; locals are destroyed in reverse
      // order, so the paths are still alive when it runs.
      const fs::path& downloads;
      const fs::path& staging;
      ~Tidy() {
        remove_unpacked(staging);
        // The files go before their folder, because fs::remove does not delete a folder that still
        // has entries. Anything else found in "downloads" therefore keeps it in place.
        remove_quietly(downloads / kNodeArchive);
        remove_quietly(downloads / (std::string(kNodeArchive) + ".part"));
        std::error_code ignored;
        fs::remove(downloads, ignored);  // only when empty
      }
    } const tidy{downloads, staging};
    if (auto made = create_folder(downloads); !made) return made;
    const fs::path archive_path = downloads / kNodeArchive;
    const fs::path part = downloads / (std::string(kNodeArchive) + ".part");
    report("download");
    // The digest comes back from the download itself, so the file is not read a second time for
    // the comparison.
    auto digest = video_download(source.url, part, cancel,
                                 [this](const DownloadProgress& p) { report("download", p.received, p.total); });
    if (!digest) {
      remove_quietly(part);
      return std::unexpected(std::move(digest.error()));
    }
    // Compared before the rename and the unpacking: bytes with another digest never reach the
    // archive reader.
    if (!same_hex(*digest, source.sha256)) {
      remove_quietly(part);
      return std::unexpected("Контрольная сумма скачанного файла не совпала (" + std::string(kNodeArchive) +
                             "): файл удалён, ничего не установлено");
    }
    std::error_code ec;
    fs::rename(part, archive_path, ec);
    if (ec) return std::unexpected(error_text(ec));

    report("unpack");
    // A run that was killed could not tidy up after itself, and its leftovers would mix with the
    // new files.
    remove_unpacked(staging);
    if (auto made = create_folder(staging); !made) return made;
    if (auto unpacked = unpack_node(archive_path, staging); !unpacked) return unpacked;
    const fs::path top = staging / kNodeFolder;
    // Tested before the old "node" is removed, so an archive with another layout does not cost the
    // user a working Node.js.
    if (!is_folder(top)) return std::unexpected("В архиве Node.js нет папки " + std::string(kNodeFolder));
    // rename cannot replace a folder that has entries, so the old one goes first. If the rename
    // then fails there is no node binary, the `node` flag reads false, and the next setup installs
    // it again.
    remove_quietly(runtime / "node");
    fs::rename(top, runtime / "node", ec);
    if (ec) return std::unexpected("Не перенести Node.js: " + error_text(ec));
    remove_quietly(archive_path);
    const fs::path node = node_exe_path(runtime);
    // access asks for the right to execute, which a regular file may lack. The marker is written
    // only after this, so a failed check is not recorded as an installed version.
    if (!regular_file(node) || ::access(node.c_str(), X_OK) != 0) {
      return std::unexpected(std::string("Node.js распакован, но исполняемого файла нет"));
    }
    return {};
  }

  // The steps in order; `installed` gets what this call put in place.
  std::expected<void, base::Failure> run(std::vector<std::string>& installed) const {
    // Taken once, before any change; it decides on the refusal and on the Node.js step. The later
    // steps read the marker again.
    VideoRuntimeState state = read_runtime_marker(runtime);
    // Nothing is fetched when a later step could not be done by this build anyway.
    std::vector<std::string> missing;
    // Only what still has to be fetched is demanded: with the right Node.js already in place, a
    // build without a digest can go on to the other steps.
    if (!state.node && !is_hex_digest(source.sha256)) missing.emplace_back("контрольной суммы архива Node.js");
    if (!state.remotion && source.lock_must_pin && !lock_pins_every_package())
      missing.emplace_back("закреплённых версий пакетов рендера (package-lock.json)");
    if (!missing.empty()) {
      std::string list;
      for (const auto& item : missing) list += (list.empty() ? "" : " и ") + item;
      return std::unexpected("Эта сборка НИВОРЫ не ставит компонент для видео: в ней нет " + list +
                             " — их задаёт выпуск программы, без них скачанное не проверить");
    }
    // Node.js comes first because both npm and render.mjs are run with it.
    if (!state.node) {
      if (auto done = install_node(); !done) return done;
      installed.emplace_back("Node.js");
    }
    const fs::path workspace = runtime / "workspace";
    if (auto made = create_folder(workspace); !made) return made;
    // Brought up to date on each run, also when no package has to be installed, and before npm,
    // whose `ci` command reads package.json and the lock file from this folder.
    for (const auto& [name, bytes] :
         {std::pair{"package.json", assets::package_json()},
          std::pair{"package-lock.json", assets::package_lock_json()}, std::pair{"render.mjs", assets::render_mjs()}}) {
      if (auto written = write_if_changed(workspace / name, bytes); !written) return written;
    }
    // The old marker is the starting point, so the entries of steps that need no repeat survive. A
    // missing, unreadable or non-object marker starts as an empty object.
    Json marker = read_runtime_marker_file(runtime);
    if (!marker.is_object()) marker = Json::object();
    // Saved at once rather than at the end: if npm fails below, the next setup finds Node.js
    // recorded and does not download it again.
    marker["node"] = kNodeVersion;
    if (auto written = write_runtime_marker(runtime, marker); !written) return written;

    if (!read_runtime_marker(runtime).remotion) {
      report("packages");
      // npm is a script run by the runtime's own node, so no npm of the system is needed. `ci`
      // installs exactly what the lock file says and fails when that file and package.json
      // disagree.
      auto ci = run_node(runtime,
                         {tools::path_text(npm_cli_path(runtime)), "ci", "--no-audit", "--no-fund", "--loglevel=error"},
                         workspace, kInstallLimit, cancel);
      if (!ci) return std::unexpected("Не удалось поставить Remotion из npm: " + ci.error());
      // Recorded only after npm succeeded. A half-filled node_modules may already hold
      // remotion/package.json, and without this entry it still does not count as installed.
      marker["lock"] = runtime_lock_digest();
      if (auto written = write_runtime_marker(runtime, marker); !written) return written;
      installed.emplace_back("Remotion");
    }
    // The flag needs the marker's entry and a Chromium that is found now, so this step repeats
    // when the browser has since gone from the system.
    if (!read_runtime_marker(runtime).browser) {
      report("browser");
      auto browser = run_video_runner(runtime, {"ensure-browser"}, workspace, kInstallLimit, cancel);
      if (!browser) return std::unexpected("Не удалось подготовить браузер для рендера: " + browser.error());
      marker["browser"] = true;
      if (auto written = write_runtime_marker(runtime, marker); !written) return written;
      installed.emplace_back("браузер для рендера");
    }
    // Written last, and ready() requires it. If only package.json changed, the lock digest still
    // matches and npm is skipped, but the fingerprint differs: such a setup rewrites the workspace
    // file and renews this value.
    marker["fingerprint"] = runtime_fingerprint();
    marker["installed_at"] = utc_timestamp(std::chrono::system_clock::now());
    return write_runtime_marker(runtime, marker);
  }
};

}  // namespace

// The parts give "<dist>/v22.23.3/node-v22.23.3-linux-x64.tar.xz", so a dist setting should come
// without a slash at its end.
RuntimeSource built_in_runtime_source() {
  return RuntimeSource{
      std::string(NIVORA_VIDEO_NODE_DIST) + "/v" + std::string(kNodeVersion) + "/" + std::string(kNodeArchive),
      NIVORA_VIDEO_NODE_SHA256, true};
}

std::string license_note() {
  return "Remotion бесплатен для частных лиц и компаний до 3 сотрудников; компании больше нужна своя лицензия "
         "(https://www.remotion.pro/license)";
}

std::expected<fs::path, base::Failure> video_runtime_dir() {
  if (const char* value = std::getenv("NIVORA_VIDEO_RUNTIME_DIR"); value != nullptr) {
    const std::string_view text(value);
    // A value that is blank or not valid UTF-8 is passed over without an error and the data folder
    // is used. An accepted value is taken as it stands, with any spaces around it.
    if (base::is_valid_utf8(text) && text.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos)
      return fs::path(text);
  }
  auto folder = tools::data_subdir("video");
  if (!folder) return std::unexpected(std::string("Не найдена папка данных НИВОРЫ"));
  return *folder;
}

fs::path node_exe_path(const fs::path& runtime) {
  return runtime / "node" / "bin" / "node";
}
fs::path npm_cli_path(const fs::path& runtime) {
  return runtime / "node" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
}

// The names are tried in this order and the first one found wins.
std::optional<fs::path> render_browser() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (auto found = tools::system::locate_program_binary(name)) return found;
  }
  return std::nullopt;
}

// Kept in the marker as "lock"; a different value there means the packages belong to another lock
// file, and npm runs again.
std::string runtime_lock_digest() {
  return sha256_hex(lf_only(assets::package_lock_json())).substr(0, 16);
}

std::string runtime_fingerprint() {
  return sha256_hex(std::string(kNodeVersion) + lf_only(assets::package_json()) + lf_only(assets::package_lock_json()))
      .substr(0, 16);
}

// Goes through the direct `dependencies` of package.json. Parsing is told not to throw: broken
// JSON gives a discarded value, which is not an object and so ends in false.
bool lock_pins_every_package() {
  const Json package = Json::parse(assets::package_json(), nullptr, false);
  const Json lock = Json::parse(assets::package_lock_json(), nullptr, false);
  if (!package.is_object() || !lock.is_object() || !lock.contains("packages") || !lock["packages"].is_object())
    return false;
  const Json& packages = lock["packages"];
  const Json dependencies = package.value("dependencies", Json::object());
  for (const auto& [name, version] : dependencies.items()) {
    const auto entry = packages.find("node_modules/" + name);
    // The two versions must be the same text: "4.0.532" in both passes, while a range such as
    // "^4.0.0" never equals the resolved version and counts as not pinned. The is_object test
    // stands before value(), which throws on other types.
    if (entry == packages.end() || !entry->is_object() || entry->value("version", Json()) != version ||
        !entry->value("integrity", Json()).is_string()) {
      return false;
    }
  }
  return true;
}

// Null stands for both a missing file and broken JSON. Valid JSON of another type is returned as
// it is, so callers must test is_object themselves.
Json read_runtime_marker_file(const fs::path& runtime) {
  std::ifstream in(runtime / kMarkerName, std::ios::binary);
  if (!in) return nullptr;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

std::expected<void, base::Failure> write_runtime_marker(const fs::path& runtime, const Json& marker) {
  const fs::path target = runtime / kMarkerName;
  // One generator per thread, each with its own seed, so concurrent writers need no lock. The
  // temporary file lies in the marker's own folder, since a rename works only within one file
  // system.
  thread_local std::mt19937 random{std::random_device{}()};
  const fs::path temporary = runtime / ("." + std::string(kMarkerName) + "." + std::to_string(random()) + ".tmp");
  // A name of its own for each write, so that two writers never share a temporary file.
  auto written =
      base::write_file_durably(target, marker.dump(2), {.mode = 0600, .folder_mode = 0700, .temporary = temporary});
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// Without a marker every flag is false, even if the files are there. Each flag is checked against
// this build's values, so a program update with a new Node.js version turns `node` off by itself.
VideoRuntimeState read_runtime_marker(const fs::path& runtime) {
  const Json marker = read_runtime_marker_file(runtime);
  VideoRuntimeState state;
  if (!marker.is_object()) return state;
  state.node = regular_file(node_exe_path(runtime)) && marker.value("node", Json()) == kNodeVersion;
  state.remotion = regular_file(runtime / "workspace" / "node_modules" / "remotion" / "package.json") &&
                   marker.value("lock", Json()) == runtime_lock_digest();
  // Compared as JSON values: a "browser" entry of another type, such as the string "true", is
  // false and raises no exception.
  state.browser = marker.value("browser", Json()) == Json(true) && render_browser().has_value();
  state.fingerprint = marker.value("fingerprint", Json()) == runtime_fingerprint();
  return state;
}

std::expected<fs::path, base::Failure> video_runtime_check() {
  auto runtime = video_runtime_dir();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  if (!read_runtime_marker(*runtime).ready()) return std::unexpected(std::string(kNotReady));
  return *runtime;
}

std::expected<Json, base::Failure> video_setup_from(const RuntimeSource& source, const tools::CancelToken* cancel,
                                                    const SetupProgressSink& progress) {
  // try_to_lock refuses at once instead of leaving the second caller waiting through a long
  // installation. The lock is held until this function returns.
  std::unique_lock lock(setup_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    return std::unexpected(
        std::string("Компонент для видео уже ставится другим вызовом video_setup — дождись его конца"));
  }
  auto runtime = video_runtime_dir();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  std::error_code ec;
  fs::create_directories(*runtime, ec);
  if (ec) return std::unexpected("Не создать " + tools::path_text(*runtime) + ": " + error_text(ec));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> installed;
  const Setup setup{source, cancel, progress, *runtime};
  // The list of installed parts is lost with a failure, but the finished steps stay in the marker,
  // so a new call carries on after them.
  if (auto done = setup.run(installed); !done) return std::unexpected(std::move(done.error()));
  // With everything already in place, this same answer comes back with an empty `installed` list.
  return Json{
      {"ready", true},
      {"installed", installed},
      {"seconds", std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()},
      {"runtime_dir", tools::path_text(*runtime)},
      {"license", license_note()}};
}

std::expected<Json, base::Failure> video_setup(const tools::CancelToken* cancel, const SetupProgressSink& progress) {
  return video_setup_from(built_in_runtime_source(), cancel, progress);
}

// Depends on the build alone and not on the disk, so the answer stays the same while the program
// runs.
bool runtime_installable() {
  return is_hex_digest(built_in_runtime_source().sha256) && lock_pins_every_package();
}

// A runtime that is already complete remains usable in a build that could not install it. An
// unknown runtime folder counts as not supported here, while video_status reports it as a failure.
bool video_supported() {
  if (runtime_installable()) return true;
  auto runtime = video_runtime_dir();
  return runtime && read_runtime_marker(*runtime).ready();
}

std::expected<Json, base::Failure> video_status() {
  auto runtime = video_runtime_dir();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  const VideoRuntimeState state = read_runtime_marker(*runtime);
  const bool ready = state.ready();
  return Json{{"ready", ready},
              {"supported", video_supported()},
              {"node", state.node},
              {"remotion", state.remotion},
              {"browser", state.browser},
              {"runtime_dir", tools::path_text(*runtime)},
              {"download_mb", kDownloadMb},
              {"disk_mb", kDiskMb},
              {"license", license_note()},
              {"next", ready ? "Всё установлено: video_project → код ролика → video_preview → video_render"
                             : "Не установлено: спроси согласия человека (размер, лицензия) и вызови video_setup"}};
}

// Examples of the fraction: 500000000 ns gives ".500", 250000 ns gives ".000250", 1 ns gives
// ".000000001", and a whole second gives none.
std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(nanos / 1'000'000'000);
  const long fraction = static_cast<long>(nanos % 1'000'000'000);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, while gmtime shares one static buffer between threads.
  gmtime_r(&seconds, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  char digits[16];
  if (fraction != 0) {
    // The coarsest unit is tried first: a whole number of milliseconds is also a whole number of
    // microseconds and would otherwise get six digits.
    if (fraction % 1'000'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%03ld", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%06ld", fraction / 1'000);
    } else {
      std::snprintf(digits, sizeof digits, ".%09ld", fraction);
    }
    out += digits;
  }
  return out + "+00:00";
}

}  // namespace nivora::video
