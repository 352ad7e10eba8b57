// The calc tool: exact evaluation of arithmetic expressions in millionths.
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "base/utf8.hpp"
#include "ru-office/amount.hpp"
#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

// Evaluates an arithmetic expression in fixed point, holding every value as a signed 128-bit count
// of millionths, so 12.5 is 12500000. The text is split into tokens, CalcParser walks them once by
// recursive descent, and exact_text writes the result. Each stage returns an expected, so the
// first error text reaches the caller. Products, quotients and percentages are rounded to a
// millionth at each step, which is why 1/3*3 gives 0.999999.
constexpr int128 kScale = 1'000'000;
// Each open bracket or leading sign costs a level of recursion, so this limit keeps a long run of
// them from exhausting the stack.
constexpr int kMaxDepth = 100;
constexpr const char* kOverflow = "Слишком большие числа для точного счёта";

using Value = std::expected<int128, std::string>;

// Negating in unsigned arithmetic also works for the smallest int128, whose positive counterpart
// does not fit the signed type.
uint128 magnitude(int128 v) {
  return v < 0 ? uint128(0) - static_cast<uint128>(v) : static_cast<uint128>(v);
}

// Applies a sign to a magnitude; fails when the result leaves the signed 128-bit range.
Value with_sign(uint128 m, bool negative) {
  const uint128 max = static_cast<uint128>(std::numeric_limits<int128>::max());
  if (m <= max) return negative ? -static_cast<int128>(m) : static_cast<int128>(m);
  // The negative range is one larger than the positive one, so this magnitude has a negative form
  // only and cannot go through the signed cast and negation above.
  if (negative && m == max + 1) return std::numeric_limits<int128>::min();
  return std::unexpected(kOverflow);
}

// num / den for magnitudes, rounded to nearest with halves away from zero.
uint128 div_round(uint128 num, uint128 den) {
  const uint128 q = num / den;
  const uint128 r = num % den;
  // Same test as 2 * r >= den, but written so that it cannot overflow. For 7 / 2, q is 3 and r is
  // 1, and 1 >= 2 - 1 gives 4. den must not be zero.
  return r >= den - r ? q + 1 : q;
}

std::expected<std::vector<std::string>, std::string> tokenize(std::string_view expression) {
  std::u32string chars = base::utf8_decode(expression);
  for (char32_t& c : chars) {
    // Typographic spaces, multiplication, division and minus signs become ASCII first, so the
    // scanner below knows one form of each.
    if (c == 0xA0 || c == 0x2009 || c == 0x202F)
      c = U' ';
    else if (c == 0xB7 || c == 0xD7)
      c = U'*';
    else if (c == 0xF7)
      c = U'/';
    else if (c == 0x2212)
      c = U'-';
  }
  // False past the end, so the look-ahead at i + 1 needs no bounds test of its own.
  const auto is_digit = [&](std::size_t i) { return i < chars.size() && chars[i] >= U'0' && chars[i] <= U'9'; };

  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < chars.size();) {
    const char32_t c = chars[i];
    if (c == U' ') {
      ++i;
    } else if (is_digit(i)) {
      std::string number;
      bool has_point = false;
      while (i < chars.size()) {
        if (is_digit(i)) {
          number.push_back(static_cast<char>(chars[i]));
          // One space between digits is a group separator: "1 234,50" becomes the token "1234.50".
          // Two spaces in a row end the number.
          ++i;
        } else if (chars[i] == U' ' && is_digit(i + 1)) {
          // A point or comma counts once per number and only before a digit. In "1.2.3" the second
          // point ends the number and is then rejected as an unknown symbol.
          ++i;
        } else if (!has_point && (chars[i] == U'.' || chars[i] == U',') && is_digit(i + 1)) {
          number.push_back('.');
          has_point = true;
          ++i;
        } else {
          break;
        }
      }
      tokens.push_back(std::move(number));
    } else if (c == U'+' || c == U'-' || c == U'*' || c == U'/' || c == U'(' || c == U')' || c == U'%') {
      tokens.emplace_back(1, static_cast<char>(c));
      ++i;
    } else {
      std::string shown;
      base::utf8_append(shown, c);
      return std::unexpected("Непонятный символ «" + shown + "» в выражении");
    }
  }
  return tokens;
}

// Expects a token from tokenize: digits with at most one point, which has digits on both sides.
Value number_value(const std::string& token) {
  const auto point = token.find('.');
  const std::string_view whole = std::string_view(token).substr(0, point);
  const std::string_view fraction =
      point == std::string::npos ? std::string_view{} : std::string_view(token).substr(point + 1);

  const uint128 max = static_cast<uint128>(std::numeric_limits<int128>::max());
  uint128 w = 0;
  for (const char c : whole) {
    const auto d = static_cast<uint128>(c - '0');
    // Tests w * 10 + d <= max before computing it, as the product itself could pass the limit.
    if (w > (max - d) / 10) return std::unexpected("Не число: «" + token + "»");
    w = w * 10 + d;
  }
  uint128 f = 0;
  // Takes exactly six decimals, padding with zeros, so "1.5" gives f = 500000. The seventh digit
  // rounds: "0.9999999" makes f = 1000000, which carries into the whole part in the final
  // addition.
  for (std::size_t i = 0; i < 6; ++i) f = f * 10 + (i < fraction.size() ? static_cast<uint128>(fraction[i] - '0') : 0);
  if (fraction.size() > 6 && fraction[6] >= '5') ++f;
  if (w > (max - f) / static_cast<uint128>(kScale)) return std::unexpected("Слишком большое число: «" + token + "»");
  return static_cast<int128>(w * static_cast<uint128>(kScale) + f);
}

// Recursive descent in which sum calls product and product calls factor, so * and / bind tighter
// than + and -. Each method leaves pos_ on the first token it did not use. The vector is held by
// reference and must outlive the parser.
class CalcParser {
 public:
  explicit CalcParser(const std::vector<std::string>& tokens) : tokens_(tokens) {}

  // Works from left to right, so 10-4-3 is 3. Any token other than + or - ends the sum without an
  // error: factor expects the closing bracket there, and calc checks for leftovers.
  Value sum() {
    Value left = product();
    while (left && pos_ < tokens_.size() && (tokens_[pos_] == "+" || tokens_[pos_] == "-")) {
      const bool plus = tokens_[pos_++] == "+";
      const Value right = product();
      if (!right) return right;
      int128 out = 0;
      const bool overflow =
          plus ? __builtin_add_overflow(*left, *right, &out) : __builtin_sub_overflow(*left, *right, &out);
      if (overflow) return std::unexpected(kOverflow);
      left = out;
    }
    return left;
  }

  std::size_t position() const { return pos_; }

 private:
  Value product() {
    Value left = factor();
    while (left && pos_ < tokens_.size() && (tokens_[pos_] == "*" || tokens_[pos_] == "/")) {
      const bool times = tokens_[pos_++] == "*";
      const Value right = factor();
      if (!right) return right;
      left = times ? multiply(*left, *right) : divide(*left, *right);
    }
    return left;
  }

  Value factor() {
    if (pos_ >= tokens_.size()) return std::unexpected("Выражение обрывается");
    const std::string& token = tokens_[pos_];
    if (token == "+" || token == "-" || token == "(") {
      if (depth_ >= kMaxDepth) return std::unexpected("Слишком глубокая вложенность скобок или знаков в выражении");
      ++pos_;
      ++depth_;
      // A bracket starts again at the lowest precedence, while a sign takes just the next factor,
      // which lets "2*-3" parse.
      Value inner = token == "(" ? sum() : factor();
      // Lowered before the error check, so depth_ measures current nesting and not the number of
      // brackets seen so far.
      --depth_;
      if (!inner) return inner;
      // The sign flips through the magnitude, so negating the smallest value reports an overflow
      // instead of being undefined.
      if (token == "-") return with_sign(magnitude(*inner), *inner > 0);
      if (token == "+") return inner;
      if (pos_ >= tokens_.size() || tokens_[pos_] != ")") return std::unexpected("Не закрыта скобка");
      ++pos_;
      return percent(*inner);
    }
    if (token[0] >= '0' && token[0] <= '9') {
      ++pos_;
      const Value value = number_value(token);
      if (!value) return value;
      return percent(*value);
    }
    return std::unexpected("Ожидалось число, а не «" + token + "»");
  }

  // A "%" after a number or a bracket divides it by 100.
  Value percent(int128 value) {
    // Takes one sign only; a second "%" stays behind and is reported by calc as leftover. The
    // percentage is of 1, not of the left operand: 10+5% is 10.05.
    if (pos_ < tokens_.size() && tokens_[pos_] == "%") {
      ++pos_;
      return with_sign(div_round(magnitude(value), 100), value < 0);
    }
    return value;
  }

  static Value multiply(int128 a, int128 b) {
    // The raw product carries the scale twice, so one factor is divided out: 2.5*2 is 2500000 *
    // 2000000 / 1000000 = 5000000. The overflow test applies to the raw product, which limits
    // results to about 1.7e26.
    int128 product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::unexpected(kOverflow);
    return with_sign(div_round(magnitude(product), static_cast<uint128>(kScale)), product < 0);
  }

  static Value divide(int128 a, int128 b) {
    int128 scaled = 0;
    // Scaling the dividend first preserves six decimals: 1/3 becomes 1000000000000 / 3000000 =
    // 333333. The zero test must stay ahead of div_round, which divides by b.
    if (__builtin_mul_overflow(a, kScale, &scaled)) return std::unexpected(kOverflow);
    if (b == 0) return std::unexpected("Деление на ноль");
    return with_sign(div_round(magnitude(scaled), magnitude(b)), (a < 0) != (b < 0));
  }

  const std::vector<std::string>& tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

std::string exact_text(int128 value) {
  const uint128 m = magnitude(value);
  std::string whole;
  uint128 w = m / static_cast<uint128>(kScale);
  // A do loop, so that a zero whole part still yields the digit "0".
  do {
    whole.insert(whole.begin(), static_cast<char>('0' + static_cast<int>(w % 10)));
    w /= 10;
  } while (w > 0);
  std::string fraction = std::to_string(static_cast<unsigned>(m % static_cast<uint128>(kScale)));
  // Restores the leading zeros that to_string drops. For 1050000 the remainder 50000 becomes
  // "050000", is trimmed to "05" and gives "1.05".
  fraction.insert(0, 6 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return (value < 0 ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
}

}  // namespace

ToolResult calc(const nlohmann::json& args) {
  const auto it = args.is_object() ? args.find("expression") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) {
    return std::unexpected("Нужно выражение expression, например «12500 * 85.4594»");
  }
  const std::string& expression = it->get_ref<const std::string&>();
  const auto tokens = tokenize(expression);
  if (!tokens) return std::unexpected(tokens.error());
  if (tokens->empty()) return std::unexpected("Пустое выражение");

  CalcParser parser(*tokens);
  const Value result = parser.sum();
  if (!result) return std::unexpected(result.error());
  // The parser stops quietly at a token it cannot continue with, so success needs this check:
  // "2(3)" parses as 2 and leaves "( 3 )".
  if (parser.position() < tokens->size()) {
    std::string rest;
    for (std::size_t i = parser.position(); i < tokens->size(); ++i) {
      if (!rest.empty()) rest += ' ';
      rest += (*tokens)[i];
    }
    return std::unexpected("Выражение не разобралось целиком, осталось: «" + rest + "»");
  }

  const std::string exact = exact_text(*result);
  double value = 0;
  const auto res = std::from_chars(exact.data(), exact.data() + exact.size(), value);
  // The text stands in for the number when conversion to double fails. A double may round long
  // results, while exact keeps every digit.
  nlohmann::json value_json = exact;
  if (res.ec == std::errc{} && std::isfinite(value)) value_json = value;
  return nlohmann::json{{"exact", exact}, {"expression", expression}, {"value", value_json}};
}

}  // namespace nivora::ru
