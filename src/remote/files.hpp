// Files between the computer and the phone, through the product's object storage.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "src/backend/backend_state.hpp"
#include "src/backend/http_client.hpp"

namespace nivora::remote {

// The storage client: no redirects, 20 s to connect, 600 s for a whole transfer; built once.
[[nodiscard]] std::expected<backend::HttpClient*, std::string> remote_files_client();

// `remote_upload_file`: an upload slot from the backend, then the bytes PUT to the storage address.
// The reply is {fileId, name, size}.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> upload_remote_file(backend::BackendState& backend,
                                                                                    backend::HttpClient& storage,
                                                                                    const std::filesystem::path& path);

// `remote_download_file`: the bytes fetched from the storage address and saved under a fresh name in
// `folder` (through a temporary file and a rename, so that a broken transfer leaves no file there).
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> download_remote_file(
    backend::BackendState& backend, backend::HttpClient& storage, const std::filesystem::path& folder,
    const std::string& url, const std::string& name);

}  // namespace nivora::remote
