// Base64 of RFC 4648: the standard alphabet with padding, and the URL alphabet without it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nivora::base {

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// The URL and file name alphabet ('-' and '_'), no padding: PKCE verifiers and challenges.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);

// Strict decoding: whole groups of four, padding only at the end, zero bits after the last byte; the
// error names the offending offset ("Invalid symbol 45, offset 2.").
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);
// Lenient decoding for protocols that wrap or pad freely: every character outside the alphabet
// (line breaks, spaces, '=') is skipped.
[[nodiscard]] std::string base64_decode_lenient(std::string_view text);

}  // namespace nivora::base
