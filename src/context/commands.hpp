// The capture context's managed state, its two commands and the tracker thread.
#pragma once

#include <expected>
#include <string>

namespace nivora {
class App;
}

namespace nivora::context {

// Registers the ContextTracker state (empty) and the commands context_current and context_snapshot.
void register_context(App& app);

// Starts the "context-tracker" thread once; it runs until the process ends. The setup hook calls it
// and traces the error when the thread cannot be started.
[[nodiscard]] std::expected<void, std::string> start_context_tracker(App& app);

}  // namespace nivora::context
