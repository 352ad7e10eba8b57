// URL pieces through libcurl's URL parser, for the checks that decide where a request may go.
#pragma once

#include <optional>
#include <string>

namespace nivora::model {

struct UrlParts {
  std::string scheme;               // lower case
  std::string host;                 // as written, IPv6 in brackets
  std::optional<std::string> port;  // only when written in the URL
  std::string path;
  std::optional<std::string> query;
  bool has_credentials = false;  // a user name or a password
  std::string full;              // the URL serialised by the parser
};

// Parses an absolute URL, or `reference` resolved against `base` when one is given. Nothing when it
// cannot be parsed or has no host.
[[nodiscard]] std::optional<UrlParts> parse_url(const std::string& reference, const std::string* base = nullptr);

// True for localhost, 127.0.0.0/8 and ::1.
[[nodiscard]] bool is_loopback_host(std::string host);

// application/x-www-form-urlencoded decoding: percent escapes, and "+" as a space.
[[nodiscard]] std::string form_decode(std::string_view text);
// application/x-www-form-urlencoded encoding of one value.
[[nodiscard]] std::string form_encode(std::string_view text);

}  // namespace nivora::model
