// Microphone capture: the input devices of the system's sound server and a capture stream of 32-bit
// float samples at a device's own rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nivora::platform {

struct AudioInput {
  std::string id;    // the device's name on the sound server (the stored id adds the host: "pulse:<id>")
  std::string name;  // its description for people
  bool is_default = false;
};

// Called on the sound server's thread; they must not wait.
struct CaptureCallbacks {
  // `frames` frames of `channels` interleaved 32-bit float samples.
  std::function<void(const float* samples, std::size_t frames, std::uint32_t channels)> data;
  // The stream ended with an error (the device went away, the server stopped).
  std::function<void(std::string)> error;
};

// A running capture; destroying it stops the capture, and no callback runs after that.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

struct OpenedCapture {
  std::unique_ptr<CaptureStream> stream;
  std::string input;  // the device that is captured
  std::string name;   // its description (empty when it has none)
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // Capture devices only (monitors of outputs are left out), each with its default flag.
  [[nodiscard]] virtual std::expected<std::vector<AudioInput>, std::string> inputs() = 0;
  // Starts capturing `input`, or the default input when it is none or names no device; an error text
  // when there is no input at all ("В системе нет доступного микрофона") or the stream cannot start.
  [[nodiscard]] virtual std::expected<OpenedCapture, std::string> open(const std::optional<std::string>& input,
                                                                       CaptureCallbacks callbacks) = 0;
};

}  // namespace nivora::platform
