// Absolute URLs as a browser reads them (the WHATWG URL Standard's parsing, for what the browser tools
// need), and the in-app browser's rules for the addresses it opens.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::browser {

struct ParsedUrl {
  std::string scheme;      // lower case
  std::string host;        // special schemes: ASCII, lower case (IDN in punycode); empty otherwise
  std::string path;        // percent-encoded, "/" at least for special schemes
  std::string serialized;  // the whole URL as the parser writes it
};

// Parses `text` as an absolute URL; the error is the parser's description of the fault.
[[nodiscard]] std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view text);

// The in-app browser's address check: the URL the view is given, or the message for the caller.
// http and https are accepted, about only as "about:blank" with `allow_blank`; everything else (local
// files and the app's own scheme among them) is refused.
[[nodiscard]] std::expected<std::string, std::string> check_browser_address(const std::string& address,
                                                                            bool allow_blank);

inline constexpr std::string_view kUnsupportedScheme = "Поддерживаются только http:// и https://";

// The failure of an open whose page did not load, the same in every browser the agent drives: the
// address as the agent gave it and the browser's own reason.
[[nodiscard]] std::string page_not_loaded(const std::string& address, const std::string& reason);

}  // namespace nivora::browser
