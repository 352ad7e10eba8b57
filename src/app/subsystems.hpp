// Connects every built subsystem to the application: its command bodies and its platform services.
#pragma once

namespace nivora {

class App;

// Called once at start-up, after the core's own commands, before the windows are built.
void register_subsystems(App& app);

}  // namespace nivora
