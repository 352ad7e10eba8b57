// Which converter serves a source format, a target format and an action, or why the pair is refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/convert/vocabulary.hpp"

namespace nivora::convert {

enum class FileFamily { video, audio, image, pdf, ebook, markup, web_page, djvu, office, archive, unknown };

// The family of a lower-case extension without the point.
[[nodiscard]] FileFamily file_family(std::string_view extension);

struct UseConverter {
  ConverterKind kind;
};
struct NeedsProgram {
  std::string key;  // the catalog key install_program takes
};
struct Refused {
  std::string text;
};
using Route = std::variant<UseConverter, NeedsProgram, Refused>;

// Whether the converter's program is installed here.
using Availability = std::function<bool(ConverterKind)>;
[[nodiscard]] bool program_available(ConverterKind kind);

[[nodiscard]] Route plan_conversion(std::string_view source_extension, std::string_view target_format,
                                    ConvertAction action, const Availability& available = program_available);
// The same decisions with every program taken as installed: an empty text when accepted.
[[nodiscard]] std::optional<std::string> conversion_pair_check(std::string_view source_extension,
                                                               std::string_view target_format, ConvertAction action);

}  // namespace nivora::convert
