// The application's own updater: a signed manifest on the update host, a minisign-signed tar package,
// unpacked into `<install root>/versions/<version>/` and switched to by renaming the `current` link.
//
// Manifest: {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64": {"url", "signature"}}},
// where `signature` is the minisign signature file (its text or the base64 of it). The signature's
// trusted comment carries "file:<package file name>" and "version:<version>" (tab-separated
// key:value pairs); both must match the manifest, so an old signed package cannot be replayed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/auto_update/install_root.hpp"
#include "src/auto_update/minisign.hpp"

namespace nivora::backend {
class HttpClient;
}

namespace nivora::auto_update {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// A failed update step: the text for the trace and the page, and the kind of the failure, which the
// page decides and reports by (never by the words).
struct UpdateError {
  std::string code;
  std::string message;
  bool operator==(const UpdateError&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const UpdateError& error) {
  return out << error.code << ": " << error.message;
}
inline constexpr std::string_view kUpdateBusy = "update_busy";               // a task or dictation runs: not now
inline constexpr std::string_view kUpdateNotStaged = "update_not_staged";    // nothing staged, or an install began
inline constexpr std::string_view kUpdateInProgress = "update_in_progress";  // another preparation downloads
inline constexpr std::string_view kUpdateSignature = "update_signature";     // the key, the signature or its comment
inline constexpr std::string_view kUpdateFormat = "update_format";          // the manifest, the package or its contents
inline constexpr std::string_view kUpdatePermission = "update_permission";  // the install folder may not be written
inline constexpr std::string_view kUpdateServerRefused = "update_server_refused";  // the host answered another status
inline constexpr std::string_view kUpdateUnreachable = "network_unavailable";      // the host could not be reached
inline constexpr std::string_view kUpdateTimeout = "timeout";                      // the host did not answer in time
inline constexpr std::string_view kUpdateFailed = "update_failed";                 // anything else
inline constexpr std::string_view kUpdateManaged = "update_managed";  // installed by a package: it brings updates

struct UpdaterConfig {
  std::string endpoint;         // the manifest's address; {{target}} and {{arch}} are filled in
  std::string public_key;       // the minisign public key (file text, or its base64)
  std::string current_version;  // the running version
  // Where `versions/` and the `current` link live; none when the program does not run from one.
  std::optional<std::filesystem::path> install_root;
  std::filesystem::path running_executable;  // named in the error of an install without a root
  // Installed by the system's packages (see `installed_by_package`): they bring its updates, so the
  // updater neither checks nor replaces anything.
  bool installed_by_package = false;
  bool allow_loopback_http = false;  // the test seam: plain http, to this machine only
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{1'800'000};
  std::uint64_t max_manifest_bytes = 1ULL << 20;
  std::uint64_t max_package_bytes = 512ULL << 20;
  std::uint64_t max_unpacked_bytes = 4ULL << 30;
};

// What a check found: the newer version and where its package is.
struct UpdateDescription {
  std::string version;
  std::string current_version;
  std::string url;
  std::string signature;
  std::string file_name;  // the package's file name, the last segment of `url`
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

struct DownloadProgress {
  // Each received chunk's length, with the length the response declared (if any).
  std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> declared_length)> on_chunk;
  // The whole package has arrived (sent before the signature is checked).
  std::function<void()> on_finished;
};

class Updater {
 public:
  // Fails without an endpoint or with a missing or unreadable public key.
  [[nodiscard]] static std::expected<std::shared_ptr<Updater>, UpdateError> create(UpdaterConfig config);
  ~Updater();

  // The manifest's update when it brings a newer version than the running one that did not fail to
  // start here before; nothing otherwise.
  [[nodiscard]] std::expected<std::optional<UpdateDescription>, UpdateError> check();

  // The package's bytes once they arrived whole and their signature holds (key id, signature, trusted
  // comment naming this file and version, a version newer than the running one).
  [[nodiscard]] std::expected<std::string, UpdateError> download(const UpdateDescription& update,
                                                                 const DownloadProgress& progress);

  // Checks the signature again, unpacks the package into `versions/<version>/` of the install root and
  // puts it on trial (`current` stays until it has come up); the path of the new program.
  [[nodiscard]] std::expected<std::filesystem::path, UpdateError> install(const UpdateDescription& update,
                                                                          const std::string& package,
                                                                          UpdateTrigger when);

  [[nodiscard]] const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignPublicKey key, std::unique_ptr<backend::HttpClient> http);
  [[nodiscard]] std::expected<void, UpdateError> check_url(const std::string& url, std::string_view what) const;
  [[nodiscard]] std::expected<void, UpdateError> verify(const UpdateDescription& update,
                                                        const std::string& package) const;

  UpdaterConfig config_;
  MinisignPublicKey key_;
  std::unique_ptr<backend::HttpClient> http_;
};

// Unpacks a tar package (plain, gzip, xz or zstd) into `<root>/versions/<version>/` through a staging
// folder and puts it on trial, from the version `current` leads to; the path of the new program.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> install_package(const std::filesystem::path& root,
                                                                                const std::string& version,
                                                                                const std::string& package,
                                                                                std::uint64_t max_unpacked_bytes,
                                                                                UpdateTrigger when);

}  // namespace nivora::auto_update
