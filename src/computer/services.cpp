// The waits of the computer-use actions, interruptible by the call's stop where that matters.
#include "src/computer/services.hpp"

#include <thread>

namespace nivora::computer {

void Services::wait(std::chrono::milliseconds duration) const {
  if (sleep) {
    sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

bool Services::wait_or_stop(std::chrono::milliseconds duration) const {
  if (stopped()) return true;
  if (sleep || cancel == nullptr) {
    wait(duration);
    return stopped();
  }
  return tools::wait_call_cancelled_for(*cancel, duration);
}

bool Services::stopped() const {
  return tools::is_cancelled(cancel);
}

}  // namespace nivora::computer
