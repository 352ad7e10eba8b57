// Microphone capture through PulseAudio (or PipeWire's PulseAudio server).
#pragma once

#include <memory>

#include "src/platform/audio_capture.hpp"

namespace nivora::platform {

[[nodiscard]] std::shared_ptr<AudioCapture> make_pulse_capture();

}  // namespace nivora::platform
