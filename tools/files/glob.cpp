// Glob compilation (braces expanded up front) and matching by dynamic programming over characters.
#include "tools/files/glob.hpp"

#include "base/utf8.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::tools::files {
namespace {

using Token = GlobMatcher::Token;

Token make_token(Token::Kind kind, char32_t ch = 0) {
  Token t;
  t.kind = kind;
  t.ch = ch;
  return t;
}
constexpr std::size_t kMaxAlternatives = 1024;

// Expands {a,b} groups (nested too) into plain patterns.
std::expected<std::vector<std::u32string>, base::Failure> expand_braces(const std::u32string& pattern) {
  std::size_t open = std::u32string::npos;
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char32_t c = pattern[i];
    if (in_class) {
      if (c == U']') in_class = false;
      continue;
    }
    if (c == U'[') {
      in_class = true;
      if (i + 1 < pattern.size() && (pattern[i + 1] == U'!' || pattern[i + 1] == U'^')) ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == U']') ++i;
    } else if (c == U'{') {
      if (depth++ == 0) open = i;
    } else if (c == U'}' && depth > 0) {
      if (--depth == 0) {
        std::vector<std::u32string> parts;
        std::u32string current;
        int inner = 0;
        for (std::size_t k = open + 1; k < i; ++k) {
          const char32_t d = pattern[k];
          if (d == U'{') ++inner;
          if (d == U'}') --inner;
          if (d == U',' && inner == 0) {
            parts.push_back(current);
            current.clear();
          } else {
            current.push_back(d);
          }
        }
        parts.push_back(current);
        std::vector<std::u32string> out;
        const std::u32string head = pattern.substr(0, open);
        const std::u32string tail = pattern.substr(i + 1);
        for (const auto& part : parts) {
          auto expanded = expand_braces(head + part + tail);
          if (!expanded) return expanded;
          for (auto& one : *expanded) {
            if (out.size() >= kMaxAlternatives) return std::unexpected(std::string("too many alternatives in pattern"));
            out.push_back(std::move(one));
          }
        }
        return out;
      }
    }
  }
  if (in_class) return std::unexpected(std::string("unclosed character class; missing ']'"));
  if (depth > 0) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
  return std::vector<std::u32string>{pattern};
}

std::expected<std::vector<Token>, base::Failure> tokenize(const std::u32string& p) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < p.size();) {
    const char32_t c = p[i];
    if (c == U'*') {
      std::size_t run = 0;
      while (i + run < p.size() && p[i + run] == U'*') ++run;
      const bool starts_component = i == 0 || p[i - 1] == U'/';
      const bool ends_component = i + run == p.size() || p[i + run] == U'/';
      if (run >= 2 && starts_component && ends_component && i + run < p.size()) {
        tokens.push_back(make_token(Token::Kind::any_dirs));  // "**/": no folder or any folders
        i += run + 1;
      } else {
        tokens.push_back(make_token(Token::Kind::star));
        i += run;
      }
    } else if (c == U'?') {
      tokens.push_back(make_token(Token::Kind::any_char));
      ++i;
    } else if (c == U'[') {
      Token t = make_token(Token::Kind::char_class);
      std::size_t k = i + 1;
      if (k < p.size() && (p[k] == U'!' || p[k] == U'^')) {
        t.negated = true;
        ++k;
      }
      bool first = true;
      while (k < p.size() && (p[k] != U']' || first)) {
        char32_t lo = p[k], hi = p[k];
        if (k + 2 < p.size() && p[k + 1] == U'-' && p[k + 2] != U']') {
          hi = p[k + 2];
          k += 2;
        }
        if (hi < lo) return std::unexpected(std::string("invalid range in character class"));
        t.ranges.emplace_back(lo, hi);
        ++k;
        first = false;
      }
      if (k >= p.size()) return std::unexpected(std::string("unclosed character class; missing ']'"));
      tokens.push_back(std::move(t));
      i = k + 1;
    } else {
      tokens.push_back(make_token(Token::Kind::literal, c));
      ++i;
    }
  }
  return tokens;
}

bool class_has(const Token& t, char32_t c) {
  bool in = false;
  for (const auto& [lo, hi] : t.ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != t.negated;
}

bool match_tokens(const std::vector<Token>& tokens, const std::u32string& s) {
  const std::size_t n = s.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;  // no tokens left: only the end matches
  for (std::size_t ti = tokens.size(); ti-- > 0;) {
    const Token& t = tokens[ti];
    switch (t.kind) {
      case Token::Kind::star:
        cur[n] = next[n];
        for (std::size_t j = n; j-- > 0;) cur[j] = next[j] || cur[j + 1];
        break;
      case Token::Kind::any_dirs: {
        bool after_slash = false;
        cur[n] = next[n];
        for (std::size_t j = n; j-- > 0;) {
          if (s[j] == U'/' && next[j + 1]) after_slash = true;
          cur[j] = next[j] || after_slash;
        }
        break;
      }
      default:
        cur[n] = 0;
        for (std::size_t j = 0; j < n; ++j) {
          const bool ok = t.kind == Token::Kind::any_char  ? true
                          : t.kind == Token::Kind::literal ? s[j] == t.ch
                                                           : class_has(t, s[j]);
          cur[j] = ok && next[j + 1];
        }
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

std::u32string with_slashes(std::string_view text) {
  std::u32string out = base::utf8_decode(text);
  for (char32_t& c : out) {
    if (c == U'\\') c = U'/';
  }
  return out;
}

}  // namespace

std::expected<GlobMatcher, base::Failure> GlobMatcher::compile(std::string_view pattern) {
  GlobMatcher matcher;
  const std::u32string text = with_slashes(pattern);
  if (text == U"**/*" || text == U"**" || text == U"*") {
    matcher.match_all_ = true;
    return matcher;
  }
  auto expanded = expand_braces(text);
  if (!expanded) return std::unexpected(expanded.error());
  for (const auto& one : *expanded) {
    auto tokens = tokenize(one);
    if (!tokens) return std::unexpected(tokens.error());
    matcher.alternatives_.push_back(std::move(*tokens));
  }
  return matcher;
}

bool GlobMatcher::matches(std::string_view relative) const {
  if (match_all_) return true;
  const std::u32string s = with_slashes(relative);
  for (const auto& tokens : alternatives_) {
    if (match_tokens(tokens, s)) return true;
  }
  return false;
}

}  // namespace nivora::tools::files
