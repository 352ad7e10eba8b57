// Base64: the vectors of RFC 4648, strict decoding for stored and received data, the URL form of
// PKCE, and the lenient reading of protocol lines.
#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace nivora::base {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text).value(), bytes);
  }
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF\xBF", 3)), "+/+/");
  EXPECT_EQ(base64url_encode(std::string("\xFB\xFF\xBF\xFF", 4)), "-_-__w");
}

TEST(Base64, OnlyCanonicalStandardBase64Decodes) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},        {"QUI=", std::string("AB")}, {"QUJD", std::string("ABC")},
      {"QQ==", std::string("A")}, {"QUI", std::nullopt},  // three characters, no padding
      {"QU\nI=", std::nullopt},                           // a line break
      {"QUJ=", std::nullopt},                             // leftover bits not zero
      {"QR==", std::nullopt},     {"Q===", std::nullopt},      {"QQ==QUJD", std::nullopt},  // padding in the middle
      {"QU-_", std::nullopt},  // the URL alphabet is not this one
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    EXPECT_EQ(decoded ? std::optional<std::string>(*decoded) : std::nullopt, c.bytes) << c.text;
  }
  EXPECT_EQ(base64_decode("aG-k").error(), "Invalid symbol 45, offset 2.");
  EXPECT_EQ(base64_decode("aGl=").error(), "Invalid last symbol, offset 2.");
}

TEST(Base64, LenientDecodingSkipsWhatIsNotOfTheAlphabet) {
  EXPECT_EQ(base64_decode_lenient("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(base64_decode_lenient(" Zm8= "), "fo");
}

}  // namespace
}  // namespace nivora::base
