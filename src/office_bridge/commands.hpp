// The office bridge's place in the application: its shutdown with the last live task, and the page's
// question which office applications this machine can run for the tools.
#pragma once

namespace nivora {
class App;
}

namespace nivora::office_bridge {

void register_office_bridge(App& app);

}  // namespace nivora::office_bridge
