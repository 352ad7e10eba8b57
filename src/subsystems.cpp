// One line per subsystem: each registers its command bodies on the application.
#include "src/subsystems.hpp"

#include "src/app.hpp"
#include "src/backend/commands.hpp"

namespace nivora {

void register_subsystems(App& app) { backend::register_backend(app); }

}  // namespace nivora
