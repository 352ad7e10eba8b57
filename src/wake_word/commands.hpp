// The wake word's page commands and its managed state.
#pragma once

namespace nivora {
class App;
}

namespace nivora::wake_word {

// Registers `WakeWordService` (no running state yet) and the six `wake_word_*` commands.
void register_wake_word(App& app);
// The setup hook's step: the running state from the saved settings, with the worker when enabled.
void start_wake_word(App& app);

}  // namespace nivora::wake_word
