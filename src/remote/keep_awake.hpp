// Keeping the computer awake while the phone link wants it: held only on mains power, checked again
// every 30 s on the "keep-awake" thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "src/platform/power.hpp"

namespace nivora::remote {

inline constexpr const char* kKeepAwakeReason = "NIVORA remote control";

class KeepAwake : public std::enable_shared_from_this<KeepAwake> {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  // Held by a shared pointer: the thread keeps only a weak one.
  KeepAwake(std::shared_ptr<platform::Power> power, Sleep sleep) : power_(std::move(power)), sleep_(std::move(sleep)) {}

  // The body of `remote_keep_awake`: stores the wish when given, checks, answers {wanted, holding, power}.
  nlohmann::json set_wanted(std::optional<bool> wanted);
  // One check of the thread (also used by tests).
  void check();

 private:
  void step();  // under the lock
  void spawn_thread();

  std::shared_ptr<platform::Power> power_;
  Sleep sleep_;
  std::mutex mutex_;
  std::unique_ptr<platform::SleepBlock> held_;
  bool wanted_ = false;
  platform::PowerSource source_ = platform::PowerSource::unknown;
  bool thread_started_ = false;
};

}  // namespace nivora::remote
