// Connects the two model-step commands to the command layer.
#pragma once

namespace nivora {
class App;
}

namespace nivora::model {

// gateway_chat_completion and chat_completion; both race their call against its cancel entry.
void register_model(App& app);

}  // namespace nivora::model
