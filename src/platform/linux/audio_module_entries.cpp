// The one symbol the audio module exports: the table of its entries (the module is built with hidden
// visibility).
#include "src/platform/linux/audio_module.hpp"
#include "src/platform/linux/pulse_capture.hpp"

extern "C" __attribute__((visibility("default"))) const nivora::platform::AudioModuleEntries*
nivora_audio_module_entries() {
  static const nivora::platform::AudioModuleEntries entries{nivora::platform::kAudioEntriesVersion,
                                                            &nivora::platform::make_pulse_capture};
  return &entries;
}
