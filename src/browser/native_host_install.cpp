// The native messaging host's manifests and the bridge status record.
#include "src/browser/native_host_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/files.hpp"
#include "src/browser/bridge.hpp"
#include "src/core/app.hpp"
#include "tools/data_folder.hpp"

namespace nivora::browser {

namespace fs = std::filesystem;

namespace {

// Where each browser reads the manifests of native messaging hosts of this user.
struct HostFolder {
  // Names the browser in the installed and failed lists of install_native_host.
  std::string_view label;
  std::string_view folder;  // under the user's configuration folder
};
// Google Chrome has to stay the first row: scan_browser_profiles takes element 0 as Chrome's
// manifest folder.
constexpr HostFolder kHostFolders[] = {
    {"Google Chrome", "google-chrome/NativeMessagingHosts"},
    {"Chromium", "chromium/NativeMessagingHosts"},
    {"Microsoft Edge", "microsoft-edge/NativeMessagingHosts"},
};

struct ProfileFolder {
  std::string_view label;
  std::string_view folder;
};
// The rows give the order of the status list. Each folder is the one that directly holds the
// browser's "Local State" file.
constexpr ProfileFolder kProfileFolders[] = {
    {"Google Chrome", "google-chrome"},
    {"Яндекс Браузер", "yandex-browser"},
    {"Microsoft Edge", "microsoft-edge"},
    {"Opera", "opera"},
    {"Brave", "BraveSoftware/Brave-Browser"},
    {"Vivaldi", "vivaldi"},
    {"Chromium", "chromium"},
};

// The host name followed by ".json".
constexpr const char* kManifestFile = "com.nivora.bridge.json";
// The data folder copy, the browsers' copies and the check in scan_browser_profiles all take the
// name from here. Browsers look a host up by its name, so the file name must stay equal to
// kNativeHostName plus ".json".
std::string manifest_file_name() {
  return kManifestFile;
}

// Written durably: a browser never reads half a manifest; it reads it as the user's own file.
std::expected<void, std::string> write_text(const fs::path& path, const std::string& text) {
  // Mode 0644 keeps the manifest readable for the browser and writable for its owner alone.
  if (auto written = base::write_file_durably(path, text, {.mode = 0644, .folder_mode = 0700}); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

// Follows symbolic links. Any failure of stat, including a denied folder, counts as no file.
bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// The program's path is written as given, and browsers on Linux require an absolute one, so the
// caller has to pass that.
Json native_host_manifest(const fs::path& host_program) {
  Json manifest = Json::object();
  // An origin must end with a slash and wildcards are not accepted here, so the id is spelled out
  // in full.
  manifest["allowed_origins"] = Json::array({"chrome-extension://" + std::string(kExtensionId) + "/"});
  manifest["description"] = "NIVORA browser bridge";
  manifest["name"] = std::string(kNativeHostName);
  manifest["path"] = host_program.string();
  manifest["type"] = "stdio";
  return manifest;
}

std::optional<fs::path> native_host_manifest_path() {
  auto folder = tools::data_subdir("bridge");
  if (!folder) return std::nullopt;
  return *folder / manifest_file_name();
}

// Checks the host program first, so that no manifest is written for a program that is not there.
// Failing to write the data folder copy ends the install; after that, each browser is handled on
// its own and a failure is only noted.
std::expected<Json, std::string> install_native_host(const fs::path& host_program) {
  if (!regular_file_at(host_program)) {
    return std::unexpected(
        std::string("Не найден native-host. Соберите приложение заново: cmake --build build --target native-host"));
  }
  const auto manifest_path = native_host_manifest_path();
  if (!manifest_path) return std::unexpected(std::string("Каталог данных приложения недоступен"));
  // The text is built once, so every copy is identical.
  const std::string text = native_host_manifest(host_program).dump(2) + "\n";
  if (auto written = write_text(*manifest_path, text); !written)
    return std::unexpected("Манифест хоста не записан: " + written.error());
  Json installed = Json::array();
  Json failed = Json::array();
  const auto config = tools::config_home();
  for (const auto& row : kHostFolders) {
    // Tested inside the loop so that each browser gets its own failure entry. With no
    // configuration folder nothing is installed, and the call ends in the error below.
    if (!config) {
      failed.push_back(std::string(row.label) + ": нет папки настроек пользователя");
      continue;
    }
    const fs::path folder = *config / row.folder;
    std::error_code ec;
    // The folder is made even if the browser is absent, so one installed later finds the host
    // registered. An existing folder is not an error.
    fs::create_directories(folder, ec);
    if (ec) {
      failed.push_back(std::string(row.label) + ": " + ec.message());
      continue;
    }
    if (auto written = write_text(folder / manifest_file_name(), text); !written) {
      failed.push_back(std::string(row.label) + ": " + written.error());
      continue;
    }
    installed.push_back(std::string(row.label));
  }
  // One success is enough: if Chrome is written and Edge fails, the result is a success with Edge
  // listed under failed. Only when every browser failed are the reasons joined into an error.
  if (installed.empty()) {
    std::string joined;
    for (const auto& failure : failed) joined += (joined.empty() ? "" : "; ") + failure.get<std::string>();
    return std::unexpected("Ключи хоста не записаны: " + joined);
  }
  Json result = Json::object();
  result["installed"] = std::move(installed);
  result["failed"] = std::move(failed);
  result["manifest"] = manifest_path->string();
  result["host_path"] = host_program.string();
  return result;
}

Json scan_browser_profiles() {
  Json list = Json::array();
  const auto config = tools::config_home();
  // Without a configuration folder the list is empty, rather than seven rows marked as absent.
  if (!config) return list;
  // Chrome's own manifest tells whether the host is registered; the other browsers' are not consulted.
  const bool installed = regular_file_at(*config / kHostFolders[0].folder / manifest_file_name());
  for (const auto& row : kProfileFolders) {
    // A profile folder holds "Local State"; the host's own folder alone (made by the install) is none.
    list.push_back(Json{{"label", std::string(row.label)},
                        {"present", regular_file_at(*config / row.folder / "Local State")},
                        {"manifest_installed", installed},
                        {"engine", "chromium"}});
  }
  return list;
}

Json bridge_status_report(BridgeState& bridge) {
  Json status = Json::object();
  // The connection and its hello are read together.
  const auto [connected, hello] = bridge.with_connection([](const std::optional<BridgeConnection>& connection) {
    // The hello is copied out inside the callback, so nothing refers to the connection after
    // with_connection returns.
    return std::pair{connection.has_value(), connection ? connection->hello : std::nullopt};
  });
  status["connected"] = connected;
  // Null stands both for no connection and for a connection without a hello; the connected field
  // tells them apart.
  status["extension"] = hello ? *hello : Json();
  status["host_name"] = std::string(kNativeHostName);
  status["extension_ids"] = Json::array({std::string(kExtensionId)});
  // Read by a separate call, so it is not part of the snapshot above.
  const auto channel = bridge.channel();
  status["channel"] = channel ? Json(*channel) : Json();
  status["browsers"] = scan_browser_profiles();
  return status;
}

// Both command bodies hold the bridge as a shared pointer, which keeps it alive as long as they
// are registered.
void register_native_host_commands(App& app, std::shared_ptr<BridgeState> bridge) {
  app.commands().set_body("bridge_status", [bridge](const CommandArgs&, const CommandContext&) -> CommandReply {
    return bridge_status_report(*bridge);
  });
  app.commands().set_body("bridge_install", [bridge](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto installed = install_native_host(native_host_program());
    if (!installed) return command_error(std::move(installed.error()));
    // The status is taken after the install, so its manifest_installed fields already reflect the
    // files just written.
    return Json{{"manifests", std::move(*installed)}, {"status", bridge_status_report(*bridge)}};
  });
}

}  // namespace nivora::browser
