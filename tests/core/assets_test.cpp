// The asset protocol: lookup with fallbacks, types, the policy header and the per-response nonce.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <deque>

#include "src/core/assets.hpp"

namespace nivora {
namespace {

// Serves a small in-memory set of web files through the asset server and checks what a page would
// receive. AssetTable compresses each body with brotli and keeps the bytes alive, and the fixture
// hands its span to the server. A lookup falls back step by step towards the main page, then
// decompresses the body and adds a type and, for HTML, a policy. The fixture's callbacks record
// the fallbacks and hand out numbered nonces, which makes both predictable. The remaining tests
// cover damaged data, random nonces and the release of memory pages.
class AssetTable {
 public:
  void add(std::string key, const std::string& body) {
    std::string out(BrotliEncoderMaxCompressedSize(body.size()) + 16, '\0');
    // Passed as the room available and returned as the bytes written, so the buffer has to be cut
    // to it afterwards.
    std::size_t size = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, body.size(), reinterpret_cast<const uint8_t*>(body.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    keys_.push_back(std::move(key));
    data_.push_back(std::move(out));
    // The entry points into the two deques instead of owning its data. A deque does not move its
    // elements on push_back; in a growing vector short strings would move and leave these pointers
    // dangling. The size stored is the uncompressed one.
    assets_.push_back(EmbeddedAsset{
        keys_.back(), {reinterpret_cast<const unsigned char*>(data_.back().data()), data_.back().size()}, body.size()});
  }
  // A later add can move the entries, so a fresh span has to be taken after it.
  std::span<const EmbeddedAsset> span() const { return assets_; }

 private:
  std::deque<std::string> keys_;
  std::deque<std::string> data_;
  std::vector<EmbeddedAsset> assets_;
};

class Assets : public ::testing::Test {
 protected:
  void SetUp() override {
    table.add("/index.html", "<html><head></head>main</html>");
    table.add("/panel.html", "<html>panel</html>");
    table.add("/overlay.html", "<style nonce=\"__NIVORA_CSP_NONCE__\">a{}</style><i nonce=\"__NIVORA_CSP_NONCE__\">");
    table.add("/assets/main-abc.js", "console.log(1)");
    table.add("/assets/main-abc.css", "body{}");
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end.
    table.add("/fonts/nivora-signs.woff2", std::string("wOF2\0\1", 6));
    table.add("/sub/index.html", "<html>sub</html>");
    // The script hashes are passed apart from the directives, which have no script-src of their
    // own; the server builds one from them.
    server = std::make_unique<AssetServer>(
        table.span(), std::vector<std::string>{"'sha256-AAA='", "'sha256-BBB='"},
        std::map<std::string, std::vector<std::string>>{{"default-src", {"'self'"}},
                                                        {"style-src", {"'self'", "'unsafe-inline'"}}},
        [this](std::string_view missing, std::string_view next) {
          fallbacks.push_back(std::string(missing) + ">" + std::string(next));
        },
        [this] { return "nonce" + std::to_string(++nonces); });
  }

  // Declared before the server, so the data outlives it.
  AssetTable table;
  std::unique_ptr<AssetServer> server;
  std::vector<std::string> fallbacks;
  int nonces = 0;
};

struct LookupCase {
  const char* path;
  const char* key;
};

TEST_F(Assets, ResolvesPathsWithTheirFallbacks) {
  // The query is dropped and %2E is decoded before the lookup. A path that climbs out with ".."
  // matches no key and ends at the main page like any unknown one.
  const LookupCase cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/panel", "/panel.html"},
      {"/panel/", "/panel.html"},
      {"/panel%2Ehtml", "/panel.html"},
      {"/sub", "/sub/index.html"},
      {"/assets/main-abc.js", "/assets/main-abc.js"},
      {"/assets/missing.js", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/assets/main-abc.js?v=1", "/assets/main-abc.js"},
  };
  for (const auto& c : cases) {
    auto response = server->resolve(c.path);
    ASSERT_TRUE(response.has_value()) << c.path;
    EXPECT_EQ(response->key, c.key) << c.path;
  }
}

TEST_F(Assets, TracesEachFallback) {
  ASSERT_TRUE(server->resolve("/panel").has_value());
  EXPECT_EQ(fallbacks, (std::vector<std::string>{"/panel>/panel.html"}));
  fallbacks.clear();
  ASSERT_TRUE(server->resolve("/nothing").has_value());
  EXPECT_EQ(fallbacks.size(), 3u);
}

TEST_F(Assets, ContentTypesAndBodies) {
  auto js = server->resolve("/assets/main-abc.js");
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(js->body, "console.log(1)");
  EXPECT_FALSE(js->content_security_policy.has_value());
  EXPECT_EQ(server->resolve("/assets/main-abc.css")->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(server->resolve("/fonts/nivora-signs.woff2")->content_type, "font/woff2");
  // All six bytes come back, including the zero in the middle, so the body is handled by length
  // and not as C text.
  EXPECT_EQ(server->resolve("/fonts/nivora-signs.woff2")->body.size(), 6u);
  EXPECT_EQ(server->resolve("/")->content_type, "text/html; charset=utf-8");
}

// The web view takes a bare MIME type; a type with its charset is no style sheet type to it.
TEST(AssetTypes, TheMimeTypeIsTheTypeWithoutItsParameters) {
  // Spaces before the semicolon go too, and a type without parameters, or an empty one, is
  // returned unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"text/css; charset=utf-8", "text/css"},
      {"text/javascript;charset=utf-8", "text/javascript"},
      {"text/html ; charset=utf-8", "text/html"},
      {"font/woff2", "font/woff2"},
      {"", ""},
  };
  for (const auto& [content_type, mime] : cases) EXPECT_EQ(mime_type_of(content_type), mime) << content_type;
}

TEST_F(Assets, AMissingScriptAnswersWithTheMainPageAndItsPolicy) {
  auto response = server->resolve("/assets/gone-123.js");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->content_type, "text/html; charset=utf-8");
  ASSERT_TRUE(response->content_security_policy.has_value());
  // The type and the policy follow the file that was served, not the .js path asked for. The
  // hashes are added after 'self' in script-src, and the directives come out in alphabetical
  // order.
  EXPECT_EQ(*response->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'");
}

TEST_F(Assets, ThePlaceholderIsReplacedByAFreshNoncePerResponse) {
  // Both are fetched before any check, so the counter gives them nonce1 and nonce2.
  auto first = server->resolve("/overlay.html");
  auto second = server->resolve("/overlay.html");
  EXPECT_EQ(first->body.find(kNoncePlaceholder), std::string::npos);
  EXPECT_NE(first->body.find("nonce=\"nonce1\">a{}"), std::string::npos);
  EXPECT_NE(first->body.find("<i nonce=\"nonce1\">"), std::string::npos);
  // The policy has to carry the same nonce as the body, or the browser would refuse the page's
  // inline style.
  EXPECT_NE(first->content_security_policy->find("'nonce-nonce1'"), std::string::npos);
  EXPECT_NE(second->content_security_policy->find("'nonce-nonce2'"), std::string::npos);
  // Pages without a placeholder keep 'unsafe-inline' effective: no nonce in their policy.
  EXPECT_EQ(server->resolve("/panel.html")->content_security_policy->find("nonce-"), std::string::npos);
}

TEST(AssetStreams, DamagedStreamsAreErrors) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(brotli_decompress(junk, 10).has_value());
}

TEST(AssetNonce, IsRandomBase64) {
  const auto a = random_nonce();
  // Base64 turns 16 random bytes into 24 characters, padding included.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, random_nonce());
}

// Asset data that is not in a read-only file mapping (here the heap) is never handed back: its pages
// would come back zeroed.
TEST_F(Assets, DataOutsideTheProgramsFilesIsLeftAlone) {
  // Larger than a few pages, so that whole pages of it lie inside the data.
  std::string big;
  // Changing numbers compress far less than one repeated character would, so the compressed data,
  // which is what gets released, stays large too.
  for (int i = 0; big.size() < 64 * 1024; ++i) big += std::to_string(i * 7919) + ",";
  table.add("/assets/big.js", big);
  release_asset_pages(table.span());
  for (const auto& asset : table.span()) {
    EXPECT_TRUE(brotli_decompress(asset.data, asset.original_size).has_value()) << asset.key;
  }
  // Comparing the whole text catches pages that came back zeroed even if the stream could still be
  // decoded.
  EXPECT_EQ(brotli_decompress(table.span().back().data, table.span().back().original_size), big);
}

}  // namespace
}  // namespace nivora
