// File helpers of the phone link and the browser uploads: MIME types, safe stored names, checks.
#pragma once

#include "src/conversations/attachments.hpp"

namespace nivora::conversations {

// The product's object-storage host, whose https links the phone link may fetch.
inline constexpr std::string_view kProductStorageHost = "storage.nivora.app";
inline constexpr std::uint64_t kMaxUploadBytes = 50u * 1024u * 1024u;

[[nodiscard]] std::string mime_type_for_path(const fs::path& path);

// attachments/remote in the data folder, created.
[[nodiscard]] std::expected<fs::path, std::string> remote_files_dir();

// "<uuid>-<safe name>": only the name's last component, no control or reserved characters, at most
// 120 characters, and never more than the 255 bytes a file name may have.
[[nodiscard]] std::string remote_download_path(std::string_view name);

// Creates the file (never replacing one, never through a link) and describes it.
[[nodiscard]] std::expected<AttachmentInfo, std::string> save_remote_file(const fs::path& folder,
                                                                          const std::string& name,
                                                                          std::string_view bytes);

// The file name to upload, or why the path cannot be sent.
[[nodiscard]] std::expected<std::string, std::string> check_upload_file(const fs::path& path);

[[nodiscard]] bool is_storage_url(const std::string& url, const std::string& backend_base,
                                  std::string_view storage_host = kProductStorageHost);

}  // namespace nivora::conversations
