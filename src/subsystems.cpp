// One line per subsystem: each registers its command bodies on the application.
#include "src/subsystems.hpp"

#include "src/app.hpp"

namespace nivora {

void register_subsystems(App& app) { (void)app; }

}  // namespace nivora
