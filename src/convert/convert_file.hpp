// The convert_file tool: request, source files, batch limits, planning, jobs, and the answer.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "src/convert/vocabulary.hpp"

namespace nivora::tools {
class CancelToken;
class ToolRegistry;
}  // namespace nivora::tools

namespace nivora::convert {

struct ConvertFileReply {
  Json data;
  std::vector<std::string> paths;  // produced files, one artifact each
};

[[nodiscard]] std::expected<ConvertFileReply, base::Failure> convert_file(const Json& args,
                                                                          const tools::CancelToken* cancel);

// Registers convert_file and convert_document.
void register_convert_tools(tools::ToolRegistry& registry);

// The regular files of one folder (not its subfolders), hidden and system litter left out, sorted.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, base::Failure> folder_files(
    const std::filesystem::path& folder);

}  // namespace nivora::convert
