// The panic hook's record and its installation in front of the previous panic handler.
#include "src/lifecycle/panic_hook.hpp"

#include <unistd.h>

#include <mutex>

#include "src/lifecycle/lifecycle.hpp"
#include "src/lifecycle/lifecycle_log.hpp"
#include "src/lifecycle/signals.hpp"
#include "src/lifecycle/state.hpp"

namespace nivora::lifecycle {

nlohmann::json panic_record(const tools::PanicInfo& info, const std::optional<std::string>& session_id,
                            std::uint32_t pid, const std::string& backtrace) {
  nlohmann::json record = {
      {"event", "panic"},
      {"session_id", session_id ? nlohmann::json(*session_id) : nlohmann::json()},
      {"pid", pid},
      {"thread", info.thread ? nlohmann::json(*info.thread) : nlohmann::json()},
      {"message", lifecycle_text(info.message)},
      {"location", info.location ? nlohmann::json(tools::location_text(*info.location)) : nlohmann::json()},
      {"backtrace", backtrace}};
  return record;
}

void panic_hook(const tools::PanicInfo& info, const tools::PanicHandler& previous) {
  // The hook takes no lock of LifecycleState: a panic while it is held must still be recorded.
  append_lifecycle_event(
      panic_record(info, published_session_id(), static_cast<std::uint32_t>(::getpid()), tools::capture_backtrace()));
  if (previous) previous(info);
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handler in place at that moment (normally the default one) is kept and called after the record.
    auto previous = std::make_shared<tools::PanicHandler>();
    *previous = tools::set_panic_handler([previous](const tools::PanicInfo& info) { panic_hook(info, *previous); });
    tools::route_terminate_to_panic_handler();
    // A crash (a bad memory access, an illegal instruction) is a panic too.
    install_crash_handlers();
  });
}

}  // namespace nivora::lifecycle
