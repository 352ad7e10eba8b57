// A vision gateway for tests: records every request, answers from a queue (or a fixed reply), and
// records the pause before a retry instead of sleeping.
#pragma once

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/vision/vision_call.hpp"

namespace nivora::tools::vision::testing {

class RecordingGateway final : public VisionGateway {
 public:
  using Answer = std::expected<Json, VisionFailure>;

  std::expected<Json, VisionFailure> vision(const VisionRequest& request, const CancelToken*) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    if (on_request) on_request(request);
    if (!queue.empty()) {
      Answer answer = queue.front();
      queue.pop_front();
      return answer;
    }
    if (reply_for) return reply_for(request);
    return Json{{"answer", "ok"}, {"model", "fake-vision"}};
  }
  bool pause_before_retry(const CancelToken*) override {
    std::lock_guard lock(mutex);
    ++pauses;
    return stop_in_pause;
  }

  std::mutex mutex;
  std::vector<VisionRequest> requests;
  std::deque<Answer> queue;
  std::function<Answer(const VisionRequest&)> reply_for;
  std::function<void(const VisionRequest&)> on_request;
  int pauses = 0;
  bool stop_in_pause = false;
};

inline VisionFailure fail(std::string code, std::string message, std::optional<int> status, Json details = nullptr) {
  return VisionFailure{std::move(code), std::move(message), status, std::move(details)};
}

// A data folder of the test's own, so that the copies of sent pictures can be looked at.
class TempDataHome {
 public:
  TempDataHome() {
    char pattern[] = "/tmp/nivora-vision-test.XXXXXX";
    root = mkdtemp(pattern);
    previous_ = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  ~TempDataHome() {
    if (previous_) {
      setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::filesystem::path root;

 private:
  std::optional<std::string> previous_;
};

}  // namespace nivora::tools::vision::testing
