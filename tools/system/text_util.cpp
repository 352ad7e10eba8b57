#include "tools/system/text_util.hpp"

#include "tools/args.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::tools::system {

std::vector<std::string> split_unicode_words(std::string_view text) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t c : files::to_u32(text)) {
    if (is_unicode_space(c)) {
      if (!current.empty()) words.push_back(files::to_utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(files::to_utf8(current));
  return words;
}

std::string lower(std::string_view text) { return files::lower_text(text); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view text) { return std::string(trim_unicode_space(text)); }

std::string trim_end(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return {};
  const std::size_t end = static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  return std::string(text.substr(0, end));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == limit) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string cut_chars(std::string_view text, std::size_t limit) {
  if (char_count(text) <= limit) return std::string(text);
  return first_chars(text, limit) + "…[truncated]";
}

}  // namespace nivora::tools::system
