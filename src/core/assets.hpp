// The asset protocol: resolving a request path to an embedded asset, its type and its policy header.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/embedded.hpp"
#include "src/platform/page_assets.hpp"

namespace nivora {

// The placeholder a page carries where the per-response nonce goes (the overlay's inline style).
inline constexpr std::string_view kNoncePlaceholder = "__NIVORA_CSP_NONCE__";

class AssetServer : public platform::PageAssets {
 public:
  using Trace = std::function<void(std::string_view missing, std::string_view next)>;
  using NonceSource = std::function<std::string()>;

  // `policy`: directive -> sources, as configured; `digests` go into the script sources.
  AssetServer(std::span<const EmbeddedAsset> assets, std::vector<std::string> digests,
              std::map<std::string, std::vector<std::string>> policy, Trace trace = {}, NonceSource nonce = {});

  // Resolves a URL path ("/", "/panel", "/assets/x.js", percent-encoded) to a response; an error only
  // when not even index.html is in the table or an asset fails to decompress.
  [[nodiscard]] std::expected<AssetResponse, std::string> resolve(std::string_view url_path) const override;

  [[nodiscard]] static std::string content_type_for(std::string_view key);
  // The page policy with the script digests (and a nonce for the style sources when given).
  [[nodiscard]] std::string policy_header(const std::optional<std::string>& nonce) const;

 private:
  [[nodiscard]] const EmbeddedAsset* find(std::string_view key) const;

  std::map<std::string, const EmbeddedAsset*, std::less<>> table_;
  std::vector<std::string> digests_;
  std::map<std::string, std::vector<std::string>> policy_;
  Trace trace_;
  NonceSource nonce_;
};

// Brotli decompression of one stream whose size is known.
[[nodiscard]] std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data,
                                                                        std::size_t expected_size);

// Hands back to the system the pages of the compressed asset data that lie in the executable's (or a
// library's) read-only file mappings: once the start has served the page, they are touched again only
// for a later request, which reads them back from the file's cached pages. Asset data elsewhere (built
// in memory, as the tests do) is left alone.
void release_asset_pages(std::span<const EmbeddedAsset> assets);

// A random nonce: 16 bytes, Base64.
[[nodiscard]] std::string random_nonce();

}  // namespace nivora
