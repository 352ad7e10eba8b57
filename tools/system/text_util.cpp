/*
 * Wraps the base library's trimming and prefix cutting, copying the resulting views into strings
 * of their own.
 */
#include "tools/system/text_util.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace nivora::tools::system {

std::string trim(std::string_view text) {
  return std::string(base::trim_unicode_space(text));
}

std::string trim_end(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty()) return {};
  // The trimmed view points into text: for "  a b  " it starts at 2 with 3 characters, so 5 are
  // kept.
  const std::size_t end = static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  return std::string(text.substr(0, end));
}

std::string cut_chars(std::string_view text, std::size_t limit) {
  const std::string_view kept = base::utf8_prefix(text, limit);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "…[truncated]";
}

}  // namespace nivora::tools::system
