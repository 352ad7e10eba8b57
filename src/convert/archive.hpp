// Packing a whole folder into a 7z archive with 7-Zip, answered like a conversion.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "src/convert/vocabulary.hpp"

namespace nivora::tools {
class CancelToken;
}

namespace nivora::convert {

struct PackedReply {
  Json data;
  std::vector<std::filesystem::path> produced;  // the archive, or nothing for the missing-program reply
};

[[nodiscard]] std::expected<PackedReply, base::Failure> create_archive_external(
    const std::filesystem::path& folder, const std::string& format,
    const std::optional<std::filesystem::path>& destination, const tools::CancelToken* cancel);

}  // namespace nivora::convert
