// An SMTP submission client over implicit TLS: EHLO, PLAIN / LOGIN / XOAUTH2, one envelope, DATA.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::mail {

struct SmtpEnvelope {
  std::string from;
  std::vector<std::string> to;
};

struct SmtpSettings {
  std::string host;
  std::uint16_t port = 465;
  std::string login;
  std::string secret;
  bool uses_password = true;  // PLAIN then LOGIN; otherwise XOAUTH2 only
  std::chrono::milliseconds timeout{30'000};
  std::string helo_name = "nivora.localhost";
};

// A failed delivery. `description` is the client's text ("permanent error (535): <server text>",
// "transient error (454): ...", "response error", "internal client error: ...", "Connection error: ...",
// "network error: ...", "tls error: ..."); `permanent` marks a 5xx rejection.
struct SmtpFailure {
  std::string description;
  bool permanent = false;
  bool cannot_start = false;  // no TLS client could be made for the host
  bool unreachable = false;   // no connection to the server (refused, no route, no answer in time)
};

// One connection per call: connect, authenticate (never unauthenticated when credentials are
// given), send the bytes dot-stuffed with the envelope, QUIT.
[[nodiscard]] std::expected<void, SmtpFailure> smtp_send(const SmtpSettings& settings, std::string_view message,
                                                         const SmtpEnvelope& envelope);

// The DATA payload: every line that begins with "." gets one more, line ends made CR LF, and the
// closing ".\r\n" appended.
[[nodiscard]] std::string smtp_dot_stuff(std::string_view message);

}  // namespace nivora::mail
