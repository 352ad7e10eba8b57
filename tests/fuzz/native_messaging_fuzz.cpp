// The browser's messages to the native host (a length in the browser's byte order, then JSON), read
// from a pipe that holds the input.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "src/native_host/messaging.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) return 0;  // what a pipe holds without a reader
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  ::close(fds[1]);
  for (int messages = 0; messages < 64; ++messages) {
    auto message = nivora::native_host::read_browser_message(fds[0]);
    if (!message) break;
    // As the host passes a message on: one compact line, whatever the browser sent.
    const auto value = nlohmann::json::parse(*message, nullptr, false);
    if (!value.is_discarded()) (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  ::close(fds[0]);
  return 0;
}
