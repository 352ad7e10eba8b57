// Power: where the computer's power comes from, and holding off system sleep.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace nivora::platform {

enum class PowerSource { ac, battery, unknown };

// A held sleep block; released when the object goes.
class SleepBlock {
 public:
  virtual ~SleepBlock() = default;
};

class Power {
 public:
  virtual ~Power() = default;
  [[nodiscard]] virtual PowerSource source() = 0;
  // Blocks system sleep (the display may still turn off) until the returned object goes.
  [[nodiscard]] virtual std::expected<std::unique_ptr<SleepBlock>, std::string> block_sleep(
      const std::string& reason) = 0;
};

// Power supplies from /sys/class/power_supply; sleep blocked by a systemd-logind "sleep" inhibitor
// (org.freedesktop.login1.Manager.Inhibit on the system bus), held as long as its descriptor is open.
[[nodiscard]] std::shared_ptr<Power> create_linux_power();

}  // namespace nivora::platform
