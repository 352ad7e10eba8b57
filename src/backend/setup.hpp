// The setup step that builds the backend client and makes it a managed state of the application.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "src/backend/backend_state.hpp"

namespace nivora {
class App;
}

namespace nivora::backend {

// What the application core hands the client; the rest comes from the app (version, secret store).
struct BackendSetup {
  std::string device_id;
  std::string refresh_token_key;
  std::function<UiLanguage()> ui_language;
  std::function<std::string()> os_version;
  std::function<std::string()> hardware_id;
};

// Fails only when the HTTP client cannot be built; start-up stops then.
[[nodiscard]] std::expected<void, std::string> setup_backend(App& app, BackendSetup setup);

}  // namespace nivora::backend
