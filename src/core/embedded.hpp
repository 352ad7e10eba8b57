// What the build embeds in the executable: the compressed front end and the configuration documents.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace nivora {

struct EmbeddedAsset {
  std::string_view key;                 // request path, beginning with "/"
  std::span<const unsigned char> data;  // one Brotli stream
  std::size_t original_size;
};

struct EmbeddedBundle {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_digests;  // "'sha256-…'" per script file
  std::string_view app_config;                       // config/app.json
  std::string_view commands;                         // config/commands.json
  std::string_view capabilities;                     // config/capabilities.json
};

// Defined by the generated source linked into the executable and the end-to-end test programs.
const EmbeddedBundle& embedded_bundle();

}  // namespace nivora
