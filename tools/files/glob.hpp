// Glob patterns for search_files: *, ?, ** components, [classes], {alternatives}; '*' also crosses folders.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace nivora::tools::files {

class GlobMatcher {
 public:
  // The fault's description when the pattern cannot be parsed.
  [[nodiscard]] static std::expected<GlobMatcher, base::Failure> compile(std::string_view pattern);
  // `relative` is the path below the search folder; "/" and "\" both separate folders.
  [[nodiscard]] bool matches(std::string_view relative) const;

  struct Token {
    enum class Kind { literal, any_char, star, any_dirs, char_class } kind = Kind::literal;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

 private:
  bool match_all_ = false;
  std::vector<std::vector<Token>> alternatives_;
};

}  // namespace nivora::tools::files
