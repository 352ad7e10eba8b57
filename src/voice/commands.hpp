// The dictation commands and their managed state.
#pragma once

namespace nivora {
class App;
}

namespace nivora::voice {

// Registers `VoiceState` (no session, counter at 0) and `voice_start`, `voice_audio`, `voice_stop`,
// `voice_cancel`.
void register_voice(App& app);

}  // namespace nivora::voice
