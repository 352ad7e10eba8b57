// Asset lookup with the page fallbacks, Brotli decompression and the content security policy.
#include "src/core/assets.hpp"

#include <brotli/decode.h>
#include <link.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace nivora {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

}  // namespace

AssetServer::AssetServer(std::span<const EmbeddedAsset> assets, std::vector<std::string> digests,
                         std::map<std::string, std::vector<std::string>> policy, Trace trace, NonceSource nonce)
    : digests_(std::move(digests)), policy_(std::move(policy)), trace_(std::move(trace)), nonce_(std::move(nonce)) {
  for (const auto& asset : assets) table_.emplace(std::string(asset.key), &asset);
  if (!nonce_) nonce_ = random_nonce;
}

const EmbeddedAsset* AssetServer::find(std::string_view key) const {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second;
}

std::string AssetServer::content_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (ends_with(key, extension)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string AssetServer::policy_header(const std::optional<std::string>& nonce) const {
  auto policy = policy_;
  auto& scripts = policy["script-src"];
  if (scripts.empty()) scripts.push_back("'self'");
  for (const auto& digest : digests_) scripts.push_back(digest);
  if (nonce) {
    // A nonce makes browsers ignore 'unsafe-inline', so it is added only to pages that carry one.
    auto& styles = policy["style-src"];
    if (styles.empty()) styles.push_back("'self'");
    styles.push_back("'nonce-" + *nonce + "'");
  }
  std::string header;
  for (const auto& [directive, sources] : policy) {
    if (!header.empty()) header += "; ";
    header += directive;
    for (const auto& source : sources) header += " " + source;
  }
  return header;
}

std::expected<AssetResponse, std::string> AssetServer::resolve(std::string_view url_path) const {
  // Only the path counts: a query or a fragment never selects an asset.
  if (auto cut = url_path.find_first_of("?#"); cut != std::string_view::npos) url_path = url_path.substr(0, cut);
  if (url_path.ends_with('/')) url_path.remove_suffix(1);
  std::string path = base::percent_decode(url_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  const EmbeddedAsset* asset = nullptr;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    asset = find(candidates[i]);
    if (asset != nullptr) break;
    if (trace_ && i + 1 < std::size(candidates)) trace_(candidates[i], candidates[i + 1]);
  }
  if (asset == nullptr) return std::unexpected("asset not found: " + path);

  auto body = brotli_decompress(asset->data, asset->original_size);
  if (!body) return std::unexpected(body.error());

  AssetResponse response;
  response.key = std::string(asset->key);
  response.content_type = content_type_for(asset->key);
  response.body = std::move(*body);
  if (ends_with(asset->key, ".html")) {
    std::optional<std::string> nonce;
    if (response.body.find(kNoncePlaceholder) != std::string::npos) {
      nonce = nonce_();
      std::string& text = response.body;
      for (auto at = text.find(kNoncePlaceholder); at != std::string::npos;
           at = text.find(kNoncePlaceholder, at + nonce->size())) {
        text.replace(at, kNoncePlaceholder.size(), *nonce);
      }
    }
    response.content_security_policy = policy_header(nonce);
  }
  return response;
}

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data,
                                                          std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t out_size = expected_size;
  if (expected_size == 0) {
    // An empty asset still is a valid stream; decode into a small buffer to check it.
    std::string probe(16, '\0');
    std::size_t probe_size = probe.size();
    if (BrotliDecoderDecompress(data.size(), data.data(), &probe_size, reinterpret_cast<uint8_t*>(probe.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        probe_size != 0) {
      return std::unexpected("asset stream is damaged");
    }
    return std::string();
  }
  if (BrotliDecoderDecompress(data.size(), data.data(), &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != expected_size) {
    return std::unexpected("asset stream is damaged");
  }
  return out;
}

void release_asset_pages(std::span<const EmbeddedAsset> assets) {
  using Range = std::pair<std::uintptr_t, std::uintptr_t>;
  // The read-only segments of the loaded objects: file pages no one writes, so a page handed back
  // reads the same when it is touched again (never a writable one, whose pages would come back as the
  // file had them, before relocation and writes; nor memory outside the files, which would come back
  // zeroed).
  std::vector<Range> read_only;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
          const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
          static_cast<std::vector<Range>*>(data)->emplace_back(begin, begin + header.p_memsz);
        }
        return 0;
      },
      &read_only);
  std::vector<Range> data;
  for (const auto& asset : assets) {
    const auto begin = reinterpret_cast<std::uintptr_t>(asset.data.data());
    data.emplace_back(begin, begin + asset.data.size());
  }
  std::sort(data.begin(), data.end());
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto release = [&](Range range) {
    for (const auto& [segment_begin, segment_end] : read_only) {
      // Whole pages only: a page the data shares with its neighbours in the segment stays.
      const std::uintptr_t begin = (std::max(range.first, segment_begin) + page - 1) & ~(page - 1);
      const std::uintptr_t end = std::min(range.second, segment_end) & ~(page - 1);
      if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
  };
  // Assets laid out one after the other (the generated source's arrays) are one range: the pages
  // between two of them count as whole.
  std::optional<Range> run;
  for (const auto& range : data) {
    if (run && range.first <= run->second + page) {
      run->second = std::max(run->second, range.second);
      continue;
    }
    if (run) release(*run);
    run = range;
  }
  if (run) release(*run);
}

std::string random_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Never reuse a predictable nonce silently: fall back to the OS source.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace nivora
