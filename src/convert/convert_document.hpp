// convert_document: an office document into another office format or PDF, through the bridge's LibreOffice
// first and a LibreOffice run of its own second.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::tools {
class CancelToken;
}

namespace nivora::convert {

using Json = nlohmann::json;

struct ConvertedDocument {
  std::filesystem::path output;
  std::optional<std::string> backup_id;
  Json result;  // from, to, engine, size, ms
};

// What the conversion uses of the machine: the office applications (the keys of find_office_programs)
// and the bridge. Production passes the real ones.
struct DocumentEngines {
  std::function<std::optional<std::filesystem::path>(std::string_view key)> find_office;
  std::function<std::expected<Json, base::Failure>(std::string_view op, const Json& args)> bridge;
};
[[nodiscard]] DocumentEngines real_document_engines();

[[nodiscard]] std::expected<ConvertedDocument, base::Failure> convert_document(const Json& args,
                                                                               const DocumentEngines& engines,
                                                                               const tools::CancelToken* cancel);

// The LibreOffice run: a private profile and work folder in the temporary folder, 180 s, the result moved
// over the output. Success, or the attempt's note text.
[[nodiscard]] std::expected<void, base::Failure> convert_with_libreoffice(const std::filesystem::path& soffice,
                                                                          const std::filesystem::path& source,
                                                                          const std::string& format,
                                                                          const std::filesystem::path& output,
                                                                          const tools::CancelToken* cancel);

}  // namespace nivora::convert
