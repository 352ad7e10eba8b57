// The operating-system notification commands.
#pragma once

#include <memory>

#include "src/platform/notifier.hpp"

namespace nivora {
class App;
}

namespace nivora::desktop {

// `notifications_permission`, `notifications_request` and `notifications_show` over `notifier`
// (none: every answer is "unsupported").
void register_notifications(App& app, std::shared_ptr<platform::Notifier> notifier);

}  // namespace nivora::desktop
