// The application as the host of the core's tool handlers: the registry hands it to every call, and a
// handler registered from src/ reaches the application through `app_of`.
#pragma once

#include "tools/panic.hpp"
#include "tools/tool_registry.hpp"

namespace nivora {

class App;

class AppToolHost final : public tools::ToolHost {
 public:
  explicit AppToolHost(App& app) : app_(app) {}
  [[nodiscard]] App& app() const { return app_; }

 private:
  App& app_;
};

// The application of a call. A core handler runs only inside the application, never without a host.
[[nodiscard]] inline App& app_of(const tools::ToolCall& call) {
  auto* host = dynamic_cast<AppToolHost*>(call.host);
  NIVORA_CHECK(host != nullptr, "a core tool handler ran outside the application");
  return host->app();
}

}  // namespace nivora
