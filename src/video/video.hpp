// The video tools: the runtime (a Node.js of its own, the renderer's packages installed on the user's
// consent, the system's Chromium to render with), projects, the render runner and its script, and the
// preview and render tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::tools {
class CancelToken;
}

namespace nivora::video {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// ---- embedded files (generated from src/video/runtime and src/video/templates) ----
namespace assets {
[[nodiscard]] std::string_view package_json();
[[nodiscard]] std::string_view package_lock_json();
[[nodiscard]] std::string_view render_mjs();
[[nodiscard]] std::string_view index_ts();
[[nodiscard]] std::string_view root_tsx();
[[nodiscard]] std::string_view main_tsx();
}  // namespace assets

// ---- fixed values ----
inline constexpr std::string_view kNodeVersion = "22.23.3";
inline constexpr std::string_view kNodeFolder = "node-v22.23.3-linux-x64";
inline constexpr std::string_view kNodeArchive = "node-v22.23.3-linux-x64.tar.xz";
inline constexpr std::string_view kRemotionVersion = "4.0.532";
inline constexpr std::uint32_t kDownloadMb = 200;
inline constexpr std::uint32_t kDiskMb = 550;
inline constexpr std::string_view kNotReady =
    "Компонент для видео не установлен или устарел: спроси согласия человека и вызови video_setup";
inline constexpr std::string_view kStopped = "Выполнение остановлено пользователем";

// Where the Node.js archive comes from and the SHA-256 it must have. The application's source is
// the build's own setting (NIVORA_VIDEO_NODE_SHA256, empty unless a release sets it); only tests
// hand in another one.
struct RuntimeSource {
  std::string url;
  std::string sha256;
  // The embedded lock file must pin every package before anything is fetched (tests of the steps
  // run with the stand-in npm of their fixture archive, which reads no lock).
  bool lock_must_pin = true;
};
[[nodiscard]] RuntimeSource built_in_runtime_source();

// The licence note shown by video_setup and video_status.
[[nodiscard]] std::string license_note();

// ---- the runtime folder ----
// NIVORA_VIDEO_RUNTIME_DIR when it holds anything but white space, else the data folder's `video`.
[[nodiscard]] std::expected<fs::path, base::Failure> video_runtime_dir();
[[nodiscard]] fs::path node_exe_path(const fs::path& runtime);
[[nodiscard]] fs::path npm_cli_path(const fs::path& runtime);
// The render browser: the system's Chromium, none when it is not installed.
[[nodiscard]] std::optional<fs::path> render_browser();

// The first 16 hexadecimal digits of the lock file's SHA-256 (CR LF read as LF), and of the Node.js
// version with the package and lock files.
[[nodiscard]] std::string runtime_lock_digest();
[[nodiscard]] std::string runtime_fingerprint();
// Whether the embedded lock file pins every package of the embedded package.json.
[[nodiscard]] bool lock_pins_every_package();

[[nodiscard]] Json read_runtime_marker_file(const fs::path& runtime);
// Written pretty-printed through a temporary file renamed over the marker.
[[nodiscard]] std::expected<void, base::Failure> write_runtime_marker(const fs::path& runtime, const Json& marker);

struct VideoRuntimeState {
  bool node = false;
  bool remotion = false;
  bool browser = false;
  bool fingerprint = false;
  [[nodiscard]] bool ready() const { return node && remotion && browser && fingerprint; }
};
[[nodiscard]] VideoRuntimeState read_runtime_marker(const fs::path& runtime);
// The runtime folder when everything is in place, else kNotReady (or the folder's own error).
[[nodiscard]] std::expected<fs::path, base::Failure> video_runtime_check();

// ---- the download ----
struct DownloadProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;  // the length the server declared
};
using ProgressSink = std::function<void(const DownloadProgress&)>;
// Streams one GET into `destination` (created or truncated), hashing on the way; the hexadecimal
// SHA-256 of what was written, or the failure text. Stops within about 200 ms of a cancel.
[[nodiscard]] std::expected<std::string, base::Failure> video_download(const std::string& url,
                                                                       const fs::path& destination,
                                                                       const tools::CancelToken* cancel,
                                                                       const ProgressSink& progress = {});

// ---- running Node.js and the render runner ----
[[nodiscard]] std::expected<void, base::Failure> write_if_changed(const fs::path& path, std::string_view bytes);
// node with `args` in `cwd` under the time limit and the call's stop; its output lines.
[[nodiscard]] std::expected<std::vector<std::string>, base::Failure> run_node(const fs::path& runtime,
                                                                              const std::vector<std::string>& args,
                                                                              const fs::path& cwd,
                                                                              std::chrono::seconds time_limit,
                                                                              const tools::CancelToken* cancel);
// render.mjs with `args`; the "done" event without its `event` key.
[[nodiscard]] std::expected<Json, base::Failure> run_video_runner(const fs::path& runtime,
                                                                  const std::vector<std::string>& args,
                                                                  const fs::path& cwd, std::chrono::seconds time_limit,
                                                                  const tools::CancelToken* cancel);
// The answer of a run's output lines: the last event line decides.
[[nodiscard]] std::expected<Json, base::Failure> runner_answer(const std::vector<std::string>& lines);

// ---- setup and status ----
// What a setup reports while it works: the stage ("download", "unpack", "packages", "browser") and,
// for the download, the bytes.
struct SetupProgress {
  std::string stage;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};
using SetupProgressSink = std::function<void(const SetupProgress&)>;

// video_setup with the source of the Node.js archive (the built-in one in the application). One setup
// runs at a time; a second one is refused while the first works.
[[nodiscard]] std::expected<Json, base::Failure> video_setup_from(const RuntimeSource& source,
                                                                  const tools::CancelToken* cancel,
                                                                  const SetupProgressSink& progress = {});
[[nodiscard]] std::expected<Json, base::Failure> video_setup(const tools::CancelToken* cancel,
                                                             const SetupProgressSink& progress = {});
[[nodiscard]] std::expected<Json, base::Failure> video_status();
// Whether this build can install the runtime: the Node.js digest is pinned and the lock file pins
// every package. The video tools are offered only then.
[[nodiscard]] bool runtime_installable();
// Whether the video tools can do their work here: the runtime is ready, or this build can install it.
[[nodiscard]] bool video_supported();

// ---- projects and rendering ----
[[nodiscard]] std::expected<fs::path, base::Failure> project_dir_check(const Json& args);
[[nodiscard]] std::vector<std::string> list_project_files(const fs::path& project);
[[nodiscard]] std::expected<Json, base::Failure> video_project(const Json& args);
[[nodiscard]] std::expected<Json, base::Failure> video_preview(const Json& args, const tools::CancelToken* cancel);
[[nodiscard]] std::expected<Json, base::Failure> video_render(const Json& args, const tools::CancelToken* cancel);

// RFC 3339 in UTC with "+00:00" and as many fraction digits as needed (none, 3, 6 or 9).
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point when);

}  // namespace nivora::video
