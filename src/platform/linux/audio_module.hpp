// Microphone capture through PulseAudio as a module of the executable (modules/libnivora_audio.so next
// to it): the sound server's client library and the sound file libraries it brings are loaded at the
// first use of the microphone (the wake word), not at every start. The test programs link the capture
// itself or load the module they were built with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "src/platform/audio_capture.hpp"

namespace nivora::platform {

// Raised whenever the entries below change their form; a module of another form is refused.
inline constexpr std::uint32_t kAudioEntriesVersion = 1;
inline constexpr const char* kAudioEntriesSymbol = "nivora_audio_module_entries";
inline constexpr const char* kAudioModuleFile = "libnivora_audio.so";

struct AudioModuleEntries {
  std::uint32_t version = 0;
  std::shared_ptr<AudioCapture> (*make_capture)() = nullptr;
};

// The capture of the module in the executable's modules folder, or of the module at `module`; the
// module loads at the first call of the capture (later calls, from any thread, wait for that load).
// When it cannot be loaded, every call answers with why, the same text each time.
[[nodiscard]] std::shared_ptr<AudioCapture> make_module_audio_capture();
[[nodiscard]] std::shared_ptr<AudioCapture> make_module_audio_capture(std::filesystem::path module);

}  // namespace nivora::platform
