// Minisign key and signature files, and their check with OpenSSL's Ed25519 and BLAKE2b-512.
#include "src/auto_update/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.hpp"
#include "src/conversations/attachments.hpp"

namespace nivora::auto_update {

namespace {

// Splits at '\n' and drops one '\r' before it, so Windows line ends parse the same. A final
// newline adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three. The views
// point into `text`, which has to outlive them.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // npos + 1 wraps to 0, so without this break a last line with no newline would be read again
    // forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The configuration and manifests may carry a whole file base64-encoded on one line.
std::string unwrap_base64_file(std::string_view text, std::string_view first_line_prefix) {
  const std::string_view trimmed = trim(text);
  // Text that starts with the comment or spans several lines is taken as the file itself and not
  // decoded.
  if (trimmed.starts_with(first_line_prefix) || trimmed.find('\n') != std::string_view::npos) return std::string(text);
  auto decoded = base::base64_decode(trimmed);
  // A bare key line is base64 too, but decodes to bytes starting with "Ed" and not the comment, so
  // it is returned unchanged for the parser to decode.
  if (decoded && decoded->starts_with(first_line_prefix)) return *decoded;
  return std::string(text);
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& into, const std::string& from, std::size_t offset) {
  // There is no bounds check here: `from` must hold at least offset + N bytes, which the parsers
  // ensure by testing the decoded size first.
  std::memcpy(into.data(), from.data() + offset, N);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument stays null and the message is passed in
  // one call.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means that the signature holds; 0 and the negative error results both become false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1 || length != 64) {
    return std::unexpected(std::string("BLAKE2b-512 недоступен"));
  }
  // The length is passed because a raw digest may contain zero bytes, which would cut a C string
  // short.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // The test comes before the decrement, so the unsigned index runs from 7 down to 0 and the loop
  // ends without using a wrapped value. A byte 0xAB gives "AB".
  for (std::size_t i = key_id.size(); i-- > 0;) {
    text += kHex[key_id[i] >> 4];
    text += kHex[key_id[i] & 0xF];
  }
  return text;
}

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
  const std::string file = unwrap_base64_file(text, "untrusted comment:");
  std::string_view key_line;
  // The first line that is neither blank nor an untrusted comment is the key; lines after it are
  // not looked at.
  for (const auto line : text_lines(file)) {
    if (trim(line).empty() || line.starts_with("untrusted comment:")) continue;
    key_line = trim(line);
    break;
  }
  auto bytes = base::base64_decode(key_line);
  // 42 bytes are the 2-byte algorithm mark, the 8-byte key id and the 32-byte key, which gives the
  // offsets 2 and 10 below.
  if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("открытый ключ обновлений не в формате minisign"));
  }
  MinisignPublicKey key;
  copy_bytes(key.key_id, *bytes, 2);
  copy_bytes(key.key, *bytes, 10);
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
  const std::string file = unwrap_base64_file(text, "untrusted comment:");
  const auto lines = text_lines(file);
  auto broken = [] { return std::unexpected(std::string("подпись пакета не в формате minisign")); };
  // The four lines are found by position, so an extra blank line between them makes the signature
  // unreadable.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) return broken();
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return broken();
  auto signature = base::base64_decode(trim(lines[1]));
  auto global = base::base64_decode(trim(lines[3]));
  // 74 bytes are the 2-byte mark, the 8-byte key id and the 64-byte signature; the global
  // signature is 64 bytes with no mark.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) return broken();
  MinisignSignature parsed;
  if (signature->compare(0, 2, "ED") == 0) {
    parsed.prehashed = true;
  } else if (signature->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("подпись пакета сделана неизвестным алгоритмом"));
  }
  copy_bytes(parsed.key_id, *signature, 2);
  copy_bytes(parsed.signature, *signature, 10);
  // The comment is kept untrimmed, since the global signature covers its exact bytes and a dropped
  // space would make the check fail.
  parsed.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(parsed.global_signature, *global, 0);
  return parsed;
}

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature, std::string_view data) {
  // Comparing the ids first gives a clearer message for a wrong key; a matching id proves nothing
  // until the signature below holds.
  if (signature.key_id != key.key_id) {
    return std::unexpected("пакет подписан другим ключом (" + key_id_text(signature.key_id) + ", ожидался " +
                           key_id_text(key.key_id) + ")");
  }
  // Declared outside the branch because `data` is pointed at it and is still read after the branch
  // ends.
  std::string digest;
  if (signature.prehashed) {
    auto hashed = blake2b512(data);
    if (!hashed) return std::unexpected(hashed.error());
    digest = std::move(*hashed);
    data = digest;
  }
  if (!ed25519_verify(key.key, signature.signature, data)) {
    return std::unexpected(std::string("подпись пакета не сходится: пакет повреждён или подменён"));
  }
  // The global signature covers the 64 raw signature bytes followed directly by the comment, so a
  // comment cannot be moved to another signature.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature, global_message)) {
    return std::unexpected(std::string("подпись доверенного комментария не сходится: комментарий подменён"));
  }
  return signature.trusted_comment;
}

}  // namespace nivora::auto_update
