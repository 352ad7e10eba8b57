// The pages' files as the shell serves them at the app scheme: the shell asks for a URL path and gets
// the file's bytes, type and policy. The core's asset server answers; the shell sees only this.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nivora {

struct AssetResponse {
  std::string key;                                     // the table key that answered
  std::string content_type;                            // e.g. "text/html; charset=utf-8"
  std::string body;                                    // decompressed
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// The MIME type of a Content-Type value, without its parameters: "text/css; charset=utf-8" -> "text/css".
[[nodiscard]] inline std::string_view mime_type_of(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) {
    content_type.remove_suffix(1);
  }
  return content_type;
}

namespace platform {

class PageAssets {
 public:
  virtual ~PageAssets() = default;
  // Resolves a URL path ("/", "/panel", "/assets/x.js", percent-encoded) to a response; an error only
  // when not even index.html is there or a file cannot be read.
  [[nodiscard]] virtual std::expected<AssetResponse, std::string> resolve(std::string_view url_path) const = 0;
};

}  // namespace platform
}  // namespace nivora
