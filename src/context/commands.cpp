// The capture context commands and the tracker thread, which looks at the foreground window every 800 ms.
#include "src/context/commands.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "src/context/context_tracker.hpp"
#include "src/core/app.hpp"
#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora::context {
namespace {

// Keeps one shared ContextTracker in the app's state, which a background thread feeds and the two
// commands read. register_context has to run before start_context_tracker, because the thread
// takes the tracker from that state. Changes found by the thread leave as app events, while the
// commands answer on request with the same JSON form of a window.
constexpr std::chrono::milliseconds kTick{800};

}  // namespace

void register_context(App& app) {
  app.states().manage<ContextTracker>(std::make_shared<ContextTracker>());
  app.commands().set_body("context_current", [&app](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto tracker = app.states().get<ContextTracker>();
    auto window = tracker ? tracker->current() : std::nullopt;
    // A null reply covers both a tracker that is not registered and one that has not remembered a
    // window yet.
    if (!window) return nullptr;
    return page_json(foreground_json(*window));
  });
  app.commands().set_body("context_snapshot", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto tracker = app.states().get<ContextTracker>();
    // Stands in when no tracker is registered, so the snapshot still has all its fields, with a
    // null foreground.
    const ContextTracker empty;
    return page_json(capture_context_snapshot(tracker ? *tracker : empty, app.services().windows.get(),
                                              args.string("trigger"), std::chrono::system_clock::now()));
  });
}

std::expected<void, std::string> start_context_tracker(App& app) {
  static std::atomic<bool> started{false};
  // The exchange lets a single caller through, even with concurrent calls; later callers get
  // success without a second thread. Both failure paths below reset the flag so that a later call
  // can try again.
  if (started.exchange(true)) return {};
  auto tracker = app.states().get<ContextTracker>();
  auto windows = app.services().windows;
  if (!tracker || !windows) {
    started = false;
    return std::unexpected(std::string("no window system"));
  }
  try {
    // The tracker and the window system are captured by copy, but app by reference: the detached
    // loop has no exit, so app must outlive it.
    tools::spawn_named_thread("context-tracker", [&app, tracker, windows] {
      const auto own_pid = static_cast<std::uint32_t>(::getpid());
      std::uint8_t tick = 0;
      const auto announce = [&app](const ForegroundWindow& window) {
        app.emit(std::nullopt, kForegroundEvent, page_json(foreground_json(window)));
      };
      for (;;) {
        // Sleeping first puts the first look 800 ms after the start, with tick 1; the first tick
        // divisible by four comes after about 3.2 s.
        std::this_thread::sleep_for(kTick);
        ++tick;  // wraps at 256, which keeps the every-fourth-tick rhythm
        tracker->tick(tick, *windows, own_pid, announce);
      }
    }).detach();
  } catch (const std::system_error& error) {
    started = false;
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace nivora::context
