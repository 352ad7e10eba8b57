// Reading money amounts, spelling numbers in Russian words and writing amounts as numbers.
#include "ru-office/amount.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace nivora::ru {
namespace {

// Upper bound for a signed amount in hundredths. Held as unsigned so that `kInt64Max + 1`, the
// magnitude of the lowest 64-bit value, can be formed without overflow.
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string unreadable(std::string_view text) {
  return "Не удалось прочитать сумму из «" + std::string(text) + "»";
}
std::string too_large(std::string_view text) {
  return "Слишком большая сумма: «" + std::string(text) + "»";
}

bool is_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}
bool is_minus(char32_t c) {
  return c == U'-' || c == 0x2212;
}

// A signed amount in hundredths kept as sign and magnitude, so that "-0" stays negative
// and the most negative 64-bit count can be represented.
struct Parsed {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// Turns sign and magnitude into a signed count, with `text` used just for the error. The negative
// side reaches one further than the positive: magnitude 2^63 is returned as the minimum directly,
// because it does not fit the signed type and so cannot be cast and then negated.
std::expected<std::int64_t, std::string> to_signed(Parsed p, std::string_view text) {
  if (p.negative) {
    if (p.magnitude > kInt64Max + 1) return std::unexpected(too_large(text));
    return p.magnitude == kInt64Max + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(p.magnitude);
  }
  if (p.magnitude > kInt64Max) return std::unexpected(too_large(text));
  return static_cast<std::int64_t>(p.magnitude);
}

// Reads digits, separators and minus signs by the plain rules; every other character is ignored.
// `text` is only quoted in the error texts.
std::expected<Parsed, std::string> read_plain(std::u32string_view chars, std::string_view text) {
  std::string kept;
  for (const char32_t c : chars) {
    if (is_digit(c) || c == U',' || c == U'.')
      kept.push_back(static_cast<char>(c));
    else if (is_minus(c))
      kept.push_back('-');
  }
  if (kept.empty()) return std::unexpected(unreadable(text));

  Parsed out;
  std::string_view body(kept);
  // The sign is taken from the first kept character, so ignored characters before the minus do not
  // hide it.
  out.negative = body.front() == '-';
  while (!body.empty() && body.front() == '-') body.remove_prefix(1);

  std::string_view whole = body;
  std::string_view fraction;
  // The last comma or point is taken as the decimal separator, and earlier ones as grouping:
  // "1.234,56" gives whole "1.234" and fraction "56", that is 123456 hundredths.
  const auto sep = body.find_last_of(",.");
  if (sep != std::string_view::npos) {
    whole = body.substr(0, sep);
    fraction = body.substr(sep + 1);
    bool all_digits = fraction.size() >= 3;
    for (const char c : fraction) all_digits = all_digits && c >= '0' && c <= '9';
    // Three or more digits after the last separator, with another separator before it, mean that
    // all of them are grouping: "1,234,567" is the whole number 1234567. With a single separator
    // the tail stays a fraction, so "1,234" reads as 1.23.
    if (all_digits && whole.find_first_of(",.") != std::string_view::npos) {
      whole = body;
      fraction = {};
    }
  }

  std::uint64_t whole_value = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') continue;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the accumulator cannot wrap however many digits come in.
    if (whole_value > (kInt64Max - digit) / 10) return std::unexpected(too_large(text));
    whole_value = whole_value * 10 + digit;
  }
  // Leaves room for the multiplication by 100 below. The exact signed limit is left to
  // `to_signed`, since only there does the sign matter.
  if (whole_value > kInt64Max / 100) return std::unexpected(too_large(text));

  // Just the first three fraction digits are stored. Missing ones stay zero, so "5,5" gives 50
  // hundredths, while `count` tells whether a third digit was present.
  std::array<int, 3> digits{};
  std::size_t count = 0;
  for (const char c : fraction) {
    if (c < '0' || c > '9') continue;
    if (count < digits.size()) digits[count] = c - '0';
    ++count;
  }
  std::uint64_t hundredths = static_cast<std::uint64_t>(digits[0] * 10 + digits[1]);
  // The third digit decides the rounding, and later digits cannot change it. The step may carry
  // into the whole part: "1,999" gives 99 + 1 = 100 hundredths, and 1 * 100 + 100 = 200. Working
  // on the magnitude rounds negative halves away from zero.
  if (count >= 3 && digits[2] >= 5) ++hundredths;

  out.magnitude = whole_value * 100 + hundredths;  // at most 2^63 - 1 + 100: no wrap-around
  return out;
}

// A run of letters in the amount text, with the abbreviation period that follows it.
struct Word {
  std::size_t begin;
  std::size_t end;  // past the period when there is one
  bool kopecks;
  bool roubles;
};

// Latin with its accented extensions and Cyrillic. 0xD7 and 0xF7 are the multiplication and
// division signs, which sit among the accented letters.
bool is_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) ||
         (c >= 0x400 && c <= 0x4FF);
}

// Finds the words in order of position, with indices into `chars`, so callers can blank or slice
// the same text. The rouble sign counts as a rouble word without being a letter.
std::vector<Word> find_words(std::u32string_view chars) {
  std::vector<Word> words;
  for (std::size_t i = 0; i < chars.size();) {
    if (chars[i] == 0x20BD) {  // ₽
      words.push_back({i, i + 1, false, true});
      ++i;
      continue;
    }
    if (!is_letter(chars[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && is_letter(chars[end])) ++end;
    const std::string upper = base::upper_text(base::utf8_encode(chars.substr(i, end - i)));
    // Prefixes cover the inflected forms, such as "рублей" or "копейки", but "Р" must be the whole
    // word, or any word starting with that letter would mark roubles.
    Word w{i, end, upper.starts_with("КОП"), upper.starts_with("РУБ") || upper == "Р"};
    // The period belongs to the word so that it is blanked along with it. Left in "12,50 руб.", it
    // would become the last separator and turn 12.50 into 1250.
    if (end < chars.size() && chars[end] == U'.') w.end = end + 1;
    words.push_back(w);
    i = end;
  }
  return words;
}

// Kopecks written out after the roubles: "5 р. 50 коп.", "12 руб 05 коп", "50 коп.".
std::expected<std::int64_t, std::string> read_with_kopecks(std::u32string_view chars, const std::vector<Word>& words,
                                                           std::size_t kopeck_word, std::string_view text) {
  const Word& kop = words[kopeck_word];
  // Digits after the kopeck word have no defined place in the amount, so the text is refused
  // rather than partly read.
  for (std::size_t i = kop.end; i < chars.size(); ++i) {
    if (is_digit(chars[i])) return std::unexpected(unreadable(text));
  }
  // The last rouble word before the kopecks wins, as it is the one next to the kopeck digits.
  std::optional<Word> roubles;
  for (std::size_t i = 0; i < kopeck_word; ++i) {
    if (words[i].roubles) roubles = words[i];
  }

  std::size_t kop_begin = roubles ? roubles->end : 0;
  bool negative = false;
  std::uint64_t kopecks = 0;
  std::size_t kop_digits = 0;
  for (std::size_t i = kop_begin; i < kop.begin; ++i) {
    const char32_t c = chars[i];
    if (base::is_unicode_space(c)) continue;
    // A minus is accepted here only when there is no rouble part, once and before the digits: "-50
    // коп." gives -50. With roubles the sign comes from their side.
    if (is_minus(c) && !roubles && kop_digits == 0 && !negative) {
      negative = true;
      continue;
    }
    // One or two digits are allowed, read as a count and not as a decimal fraction: "5 р. 5 коп."
    // is 505 hundredths, not 550.
    if (!is_digit(c) || ++kop_digits > 2) return std::unexpected(unreadable(text));
    kopecks = kopecks * 10 + (c - U'0');
  }
  if (kop_digits == 0) return std::unexpected(unreadable(text));

  Parsed total{negative, kopecks};
  if (roubles) {
    std::u32string before(chars.substr(0, roubles->begin));
    for (const Word& w : words) {
      // `before` ends where the rouble word begins, so this test also keeps later words from
      // writing past its end.
      if (w.end <= roubles->begin) {
        for (std::size_t i = w.begin; i < w.end; ++i) before[i] = U' ';
      }
    }
    const auto whole = read_plain(before, text);
    if (!whole) return std::unexpected(whole.error());
    // Roubles with a fraction of their own contradict separate kopecks: "5,50 р. 20 коп." is
    // refused.
    if (whole->magnitude % 100 != 0) return std::unexpected(unreadable(text));
    // The rouble sign covers the whole sum: "-5 р. 50 коп." is -550. For "-0 р. 50 коп." the
    // separate flag keeps the minus that a signed zero would lose, giving -50.
    total.negative = whole->negative;
    total.magnitude = whole->magnitude + kopecks;
  }
  return to_signed(total, text);
}

// Floats are written in fixed notation because the amount parser drops letters and plus signs:
// "1e+20" would be read as 120.
std::string integer_text(const nlohmann::json& value) {
  if (value.is_number_float()) {
    std::array<char, 512> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value.get<double>(), std::chars_format::fixed);
    return std::string(buf.data(), res.ptr);
  }
  return value.dump();
}

// Indexed by value up to 19, as the teens are single words. Entry 0 is a placeholder that
// `group_words` skips.
constexpr std::array<const char*, 20> kUnits = {
    "",           "один",        "два",        "три",          "четыре",
    "пять",       "шесть",       "семь",       "восемь",       "девять",
    "десять",     "одиннадцать", "двенадцать", "тринадцать",   "четырнадцать",
    "пятнадцать", "шестнадцать", "семнадцать", "восемнадцать", "девятнадцать"};
constexpr std::array<const char*, 10> kTens = {"",          "",           "двадцать",  "тридцать",    "сорок",
                                               "пятьдесят", "шестьдесят", "семьдесят", "восемьдесят", "девяносто"};
constexpr std::array<const char*, 10> kHundreds = {"",        "сто",      "двести",  "триста",    "четыреста",
                                                   "пятьсот", "шестьсот", "семьсот", "восемьсот", "девятьсот"};

// The name of a power of a thousand. `forms` is indexed by `plural_class`, and `feminine` sets the
// gender of the number before it: "две тысячи" but "два миллиона".
struct Scale {
  bool feminine;
  std::array<const char*, 3> forms;
};
constexpr std::array<Scale, 4> kScales = {{
    {true, {"тысяча", "тысячи", "тысяч"}},
    {false, {"миллион", "миллиона", "миллионов"}},
    {false, {"миллиард", "миллиарда", "миллиардов"}},
    {false, {"триллион", "триллиона", "триллионов"}},
}};

// Spells one group of up to three digits; zero gives an empty string. Gender changes just a final
// "один" or "два", so 21 becomes "двадцать одна" while 12 stays "двенадцать".
std::string group_words(unsigned g, bool feminine) {
  std::vector<std::string> words;
  if (g >= 100) words.emplace_back(kHundreds[g / 100]);
  const unsigned r = g % 100;
  if (r != 0 && r < 20) {
    words.emplace_back(kUnits[r]);
  } else if (r >= 20) {
    words.emplace_back(kTens[r / 10]);
    if (r % 10 != 0) words.emplace_back(kUnits[r % 10]);
  }
  if (feminine && !words.empty()) {
    if (words.back() == "один")
      words.back() = "одна";
    else if (words.back() == "два")
      words.back() = "две";
  }
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// Picks the Russian noun form: 0 for 1 and 21, 1 for 2 to 4 and 22, 2 for the rest. The test for
// 11 to 14 must come first, or 11 would be classed with 1 and 112 with 2.
int plural_class(std::uint64_t n) {
  const std::uint64_t r100 = n % 100;
  const std::uint64_t r10 = n % 10;
  if (r100 >= 11 && r100 <= 14) return 2;
  if (r10 == 1) return 0;
  if (r10 >= 2 && r10 <= 4) return 1;
  return 2;
}

// Returns hundredths. The first kopeck word sends the text to `read_with_kopecks`; otherwise words
// are overwritten with spaces and the remainder is read by the plain rules.
std::expected<std::int64_t, std::string> parse_amount_text(std::string_view text) {
  const std::u32string chars = base::utf8_decode(text);
  const std::vector<Word> words = find_words(chars);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].kopecks) return read_with_kopecks(chars, words, i, text);
  }
  std::u32string cleaned = chars;
  for (const Word& w : words) {
    for (std::size_t i = w.begin; i < w.end; ++i) cleaned[i] = U' ';
  }
  const auto parsed = read_plain(cleaned, text);
  if (!parsed) return std::unexpected(parsed.error());
  return to_signed(*parsed, text);
}

// JSON numbers pass through the same text parser as strings, so both round on decimal digits:
// 12.345 and "12,345" both give 1235.
std::expected<std::int64_t, std::string> read_amount_arg(const nlohmann::json& value) {
  if (value.is_string()) return parse_amount_text(value.get_ref<const std::string&>());
  if (value.is_number()) return parse_amount_text(integer_text(value));
  return std::unexpected("Сумма должна быть числом или строкой");
}

// `feminine` applies to the last three digits alone, as higher groups take the gender of their
// scale word. From 10^15 on there is no scale name in `kScales`, so the number is returned in
// digits.
std::string number_words(std::uint64_t n, bool feminine) {
  if (n == 0) return "ноль";
  if (n >= 1'000'000'000'000'000ULL) return std::to_string(n);
  std::vector<std::string> parts;
  for (int group = 4; group >= 0; --group) {
    std::uint64_t divisor = 1;
    for (int i = 0; i < group; ++i) divisor *= 1000;
    const auto g = static_cast<unsigned>((n / divisor) % 1000);
    // An empty group adds neither words nor a scale name: 1000005 is "один миллион пять".
    if (g == 0) continue;
    if (group == 0) {
      parts.push_back(group_words(g, feminine));
    } else {
      const Scale& scale = kScales[static_cast<std::size_t>(group - 1)];
      parts.push_back(group_words(g, scale.feminine) + " " + scale.forms[static_cast<std::size_t>(plural_class(g))]);
    }
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Expects a non-negative `a` and a positive `b`. Comparing `r` with `b - r` avoids doubling the
// remainder, which could overflow: for 5 / 2, r = 1 and b - r = 1, so 2 becomes 3.
int128 div_round_half_up(int128 a, int128 b) {
  int128 q = a / b;
  const int128 r = a % b;
  if (r >= b - r) ++q;
  return q;
}

namespace {

std::string u128_text(uint128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

std::string two_digits(unsigned v) {
  return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

std::string plain_text(int128 hundredths) {
  const bool negative = hundredths < 0;
  // Negated in unsigned arithmetic, because the lowest signed value has no positive counterpart.
  const uint128 magnitude = negative ? uint128(0) - static_cast<uint128>(hundredths) : static_cast<uint128>(hundredths);
  return (negative ? "-" : "") + u128_text(magnitude / 100) + "." + two_digits(static_cast<unsigned>(magnitude % 100));
}

}  // namespace

// Goes through decimal text so that the result is the double nearest to the written amount: 1234
// becomes "12.34", then 12.34. If the conversion fails, the text itself is returned, so callers
// may get a JSON string.
nlohmann::json money_value(int128 hundredths) {
  const std::string text = plain_text(hundredths);
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc{} || res.ptr != text.data() + text.size() || !std::isfinite(value)) return text;
  return value;
}

std::string plain_amount_text(std::int64_t hundredths) {
  return plain_text(hundredths);
}

// `decimals` of zero or less leaves out the fraction, 1 shows one digit, and 2 or more shows two.
// Digits are cut, not rounded: 1999 gives "19", "19,9" or "19,99".
std::string format_number_ru(std::int64_t hundredths, int decimals, std::string_view separator) {
  const bool negative = hundredths < 0;
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(hundredths) : static_cast<std::uint64_t>(hundredths);
  std::string digits = std::to_string(magnitude / 100);
  const auto fraction = static_cast<unsigned>(magnitude % 100);

  std::string grouped;
  // Groups are moved over from the right while more than three digits remain, so no separator ends
  // up in front: "1234567" leaves "1" followed by the groups 234 and 567.
  while (digits.size() > 3) {
    grouped = std::string(separator) + digits.substr(digits.size() - 3) + grouped;
    digits.resize(digits.size() - 3);
  }
  std::string out = negative ? "\u2212" : "";
  out += digits + grouped;
  if (decimals == 1) out += "," + std::string(1, static_cast<char>('0' + fraction / 10));
  if (decimals >= 2) out += "," + two_digits(fraction);
  return out;
}

}  // namespace nivora::ru
