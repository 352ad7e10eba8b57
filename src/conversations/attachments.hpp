// Attachments: describing paths, storing pasted data, small inline image previews.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "src/conversations/files.hpp"

namespace nivora::conversations {

struct AttachmentInfo {
  std::string path;
  std::string name;
  std::string kind;  // "file", "directory" or "missing"
  std::optional<std::uint64_t> size;
  bool image = false;
};

// {path, name, kind, size, image}, all five, in that order.
[[nodiscard]] nlohmann::ordered_json attachment_json(const AttachmentInfo& info);

// The extension of the last path component, lower-cased; none for "name", ".name" and "..".
[[nodiscard]] std::optional<std::string> path_extension(const fs::path& path);
[[nodiscard]] std::optional<std::string> image_kind_for_extension(const fs::path& path);

[[nodiscard]] AttachmentInfo describe_file(const fs::path& path);

inline constexpr std::uint64_t kMaxPastedBytes = 32u * 1024u * 1024u;
inline constexpr std::uint64_t kMaxPreviewBytes = 16u * 1024u * 1024u;

// save_pasted_attachment: decodes, checks, prunes the folder, names and writes the file.
[[nodiscard]] std::expected<AttachmentInfo, std::string> save_pasted_file(
    const std::optional<fs::path>& attachments_folder, std::string_view name, std::string_view data_base64,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The stored name of a pasted item, without the time and the random digits: {stem, extension}.
[[nodiscard]] std::pair<std::string, std::string> pasted_name_parts(std::string_view name);

// attachment_preview: a data URL of a small image file, or nothing.
[[nodiscard]] std::optional<std::string> attachment_preview_data(const fs::path& path);

}  // namespace nivora::conversations
