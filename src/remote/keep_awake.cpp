// The keep-awake request and its thread.
#include "src/remote/keep_awake.hpp"

#include <system_error>
#include <thread>

#include "tools/trace.hpp"

namespace nivora::remote {

namespace {

// Holds a sleep block while it is wanted and the computer runs on mains power. The page's command
// and the thread's periodic check both end in step, which compares the wish and the power source
// with the block held and takes or drops it; one mutex covers that state.
const char* source_name(platform::PowerSource source) {
  switch (source) {
    case platform::PowerSource::ac:
      return "ac";
    case platform::PowerSource::battery:
      return "battery";
    case platform::PowerSource::unknown:
      break;
  }
  return "unknown";
}

}  // namespace

nlohmann::json KeepAwake::set_wanted(std::optional<bool> wanted) {
  std::lock_guard lock(mutex_);
  if (wanted) wanted_ = *wanted;
  step();
  if (wanted_ && !thread_started_) {
    thread_started_ = true;
    spawn_thread();
  }
  return nlohmann::json{{"wanted", wanted_}, {"holding", held_ != nullptr}, {"power", source_name(source_)}};
}

void KeepAwake::check() {
  std::lock_guard lock(mutex_);
  step();
}

void KeepAwake::step() {
  if (wanted_) {
    // Read only while wanted, so once the wish is dropped the reply shows the last source seen. A
    // null power_ gives unknown, which keeps block_sleep below from being called on it.
    source_ = power_ ? power_->source() : platform::PowerSource::unknown;
    if (source_ == platform::PowerSource::ac) {
      if (held_) return;
      auto block = power_->block_sleep(kKeepAwakeReason);
      if (!block) {
        // held_ stays empty, so the next check tries again.
        tools::trace_note_line("remote", "запрет сна не взялся: " + block.error());
        return;
      }
      held_ = std::move(*block);
      tools::trace_note_line("remote", "запрет сна: удержание взято");
      return;
    }
  }
  if (!held_) return;
  held_.reset();
  tools::trace_note_line(
      "remote", std::string("запрет сна: удержание снято — ") + (wanted_ ? "питание не от сети" : "больше не нужно"));
}

void KeepAwake::spawn_thread() {
  try {
    // With a weak pointer and its own copy of the sleep function, the thread does not keep the
    // object alive during a wait; it ends at the next wake after the object is gone.
    std::thread([weak = weak_from_this(), sleep = sleep_] {
      tools::set_current_thread_name("keep-awake");
      for (;;) {
        sleep(std::chrono::seconds(30));
        auto self = weak.lock();
        if (!self) return;
        self->check();
      }
    }).detach();
  } catch (const std::system_error& error) {
    tools::trace_note_line("remote", std::string("поток запрета сна не запустился: ") + error.what());
  }
}

}  // namespace nivora::remote
