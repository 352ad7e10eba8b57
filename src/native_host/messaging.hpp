// native-host as the browser extension's native messaging host: carries messages between the browser
// (its standard streams, each message a 32-bit length and UTF-8 JSON) and the application's bridge
// socket (one JSON object per line).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::native_host {

// Chrome starts a host with the calling extension's origin first.
[[nodiscard]] bool is_native_messaging_call(std::string_view first_argument);

// One message of the browser's framing from `fd`; none at the end of the stream or on a bad frame.
[[nodiscard]] std::optional<std::string> read_browser_message(int fd);
// Writes one message in the browser's framing; false when the browser has gone.
[[nodiscard]] bool write_browser_message(int fd, std::string_view json);

// How long to wait before connecting to the application again after a connection ended: a second
// afterwards at first; twice the last wait, up to a minute, when the application closed it without a
// word (it has a host already: another browser's host holds the bridge).
[[nodiscard]] std::chrono::seconds next_connect_wait(std::chrono::seconds last, bool carried_anything);

// Runs until the browser closes the host's standard input.
int run_native_messaging();

}  // namespace nivora::native_host
