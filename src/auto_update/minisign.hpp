// Minisign signatures checked with OpenSSL: Ed25519 over the file (legacy) or over its BLAKE2b-512
// digest (prehashed), the key id, and the global signature over the signature and trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nivora::auto_update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 digest was signed; "Ed": the file itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public-key file's text (an optional "untrusted comment:" line, then the base64 key line), or the
// base64 of that whole file as the configuration holds it.
[[nodiscard]] std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text);

// A signature file's text: untrusted comment, signature, trusted comment, global signature. The base64
// of that whole text is accepted as well.
[[nodiscard]] std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);

// Checks the key id, the signature over `data` and the global signature; the trusted comment when all hold.
[[nodiscard]] std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                                      const MinisignSignature& signature,
                                                                      std::string_view data);

// The key id as minisign prints it: sixteen upper-case hexadecimal digits, last byte first.
[[nodiscard]] std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace nivora::auto_update
