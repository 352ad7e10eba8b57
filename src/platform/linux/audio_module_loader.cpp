// The executable's side of the audio module: a capture that loads the module at its first call and
// then forwards to the module's capture.
#include <mutex>
#include <optional>

#include "base/modules.hpp"
#include "src/platform/linux/audio_module.hpp"

namespace nivora::platform {

namespace {

namespace fs = std::filesystem;

std::string unavailable(const std::string& why) {
  return "Захват звука недоступен: " + why;
}

// Each step runs only if the one before it succeeded: find the path, resolve the symbol, check the
// table, make the capture. Failures come back as text wrapped by unavailable().
std::expected<std::shared_ptr<AudioCapture>, std::string> load_capture(const std::optional<fs::path>& module) {
  auto path = module ? std::expected<fs::path, std::string>(*module) : base::module_path(kAudioModuleFile);
  if (!path) return std::unexpected(unavailable(path.error()));
  auto function = base::module_function(*path, kAudioEntriesSymbol);
  if (!function) return std::unexpected(unavailable(function.error()));
  const AudioModuleEntries* entries = reinterpret_cast<const AudioModuleEntries* (*)()>(*function)();
  // The version is compared before make_capture is read, since a table of another form may not
  // hold that field where this struct expects it. A table with version 2 against the expected 1 is
  // refused without calling into it.
  if (entries == nullptr || entries->version != kAudioEntriesVersion || entries->make_capture == nullptr) {
    return std::unexpected(unavailable("модуль " + path->string() + " другой версии"));
  }
  auto capture = entries->make_capture();
  if (capture == nullptr) return std::unexpected(unavailable("модуль " + path->string() + " не дал захвата"));
  return capture;
}

class ModuleCapture final : public AudioCapture {
 public:
  explicit ModuleCapture(std::optional<fs::path> module) : module_(std::move(module)) {}

  std::expected<std::vector<AudioInput>, std::string> inputs() override {
    auto capture = loaded();
    if (!capture) return std::unexpected(capture.error());
    return (*capture)->inputs();
  }

  std::expected<OpenedCapture, std::string> open(const std::optional<std::string>& input,
                                                 CaptureCallbacks callbacks) override {
    auto capture = loaded();
    if (!capture) return std::unexpected(capture.error());
    return (*capture)->open(input, std::move(callbacks));
  }

 private:
  // call_once makes concurrent first callers wait for one load; afterwards capture_ is only read,
  // so handing out a reference needs no further lock. A returned error also completes the flag, so
  // a failed load is kept for the life of this object and not retried.
  const std::expected<std::shared_ptr<AudioCapture>, std::string>& loaded() {
    std::call_once(once_, [this] { capture_ = load_capture(module_); });
    return capture_;
  }

  std::optional<fs::path> module_;
  std::once_flag once_;
  // Placeholder that the first loaded() overwrites; inputs() and open() reach the field only
  // through loaded(), so they don't see it.
  std::expected<std::shared_ptr<AudioCapture>, std::string> capture_ = std::unexpected(std::string());
};

}  // namespace

std::shared_ptr<AudioCapture> make_module_audio_capture() {
  return std::make_shared<ModuleCapture>(std::nullopt);
}

std::shared_ptr<AudioCapture> make_module_audio_capture(fs::path module) {
  return std::make_shared<ModuleCapture>(std::move(module));
}

}  // namespace nivora::platform
