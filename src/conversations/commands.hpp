// Connects the conversation commands: chat store, session and task logs, attachments, demo script.
#pragma once

namespace nivora {
class App;
}

namespace nivora::conversations {

void register_conversations(App& app);

}  // namespace nivora::conversations
