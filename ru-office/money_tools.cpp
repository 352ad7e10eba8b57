// The amount_in_words and vat_calc tools.
#include <array>
#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "ru-office/amount.hpp"
#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

// Implements two JSON tools that work on money held as an integer count of hundredths, as
// read_amount_arg yields it. Both read their arguments through object_or_empty and find, stop at
// the first bad one with a Russian error text, and otherwise return a JSON object. amount_in_words
// splits the amount by 100 and takes the noun forms from the currency table. vat_calc parses the
// percentage, computes the tax in integers and derives net or gross from it, so the three figures
// add up to the last hundredth.
struct Currency {
  // Accepted spellings, in upper case because find_currency compares exactly; an unused slot holds
  // an empty string.
  std::array<const char*, 3> codes;
  // Indexed by plural_class, so the order of the three forms (one, a few, many) must match its
  // result.
  std::array<const char*, 3> whole;
  std::array<const char*, 3> fraction;
  // Passed to number_words for the fraction: копейка is feminine, цент is not. The whole part
  // needs no such flag, as amount_in_words passes false for it.
  bool fraction_feminine;
};

constexpr std::array<Currency, 6> kCurrencies = {{
    {{"RUB", "RUR", "₽"}, {"рубль", "рубля", "рублей"}, {"копейка", "копейки", "копеек"}, true},
    {{"USD", "$", ""}, {"доллар", "доллара", "долларов"}, {"цент", "цента", "центов"}, false},
    {{"EUR", "€", ""}, {"евро", "евро", "евро"}, {"цент", "цента", "центов"}, false},
    {{"CNY", "", ""}, {"юань", "юаня", "юаней"}, {"фэнь", "фэня", "фэней"}, false},
    {{"KZT", "", ""}, {"тенге", "тенге", "тенге"}, {"тиын", "тиына", "тиынов"}, false},
    {{"BYN", "", ""},
     {"белорусский рубль", "белорусских рубля", "белорусских рублей"},
     {"копейка", "копейки", "копеек"},
     true},
}};

// The code must already be upper-cased. The result points into the static table, so it stays
// usable after the call; nullptr means an unknown currency.
const Currency* find_currency(std::string_view code) {
  for (const Currency& c : kCurrencies) {
    for (const char* known : c.codes) {
      // Without the skip of filler slots, an empty currency argument would match the third slot of
      // the USD row.
      if (*known != '\0' && code == known) return &c;
    }
  }
  return nullptr;
}

// Takes 0 to 99 and keeps the leading zero: 5 gives "05".
std::string two_digits(std::uint64_t v) {
  return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

// The empty object is static because a reference to it is returned. Arguments that are not an
// object thus end in the ordinary missing-amount error.
const nlohmann::json& object_or_empty(const nlohmann::json& args) {
  static const nlohmann::json empty = nlohmann::json::object();
  return args.is_object() ? args : empty;
}

// The pointer looks into obj and must not outlive it. A key holding JSON null is still found, so
// callers check the type themselves.
const nlohmann::json* find(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The rate as text: the shortest plain decimal form, no ".0" and no exponent.
std::string rate_text(double rate) {
  // Fixed notation of the smallest doubles runs to more than 300 characters, which a short buffer
  // would not hold.
  std::array<char, 512> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), rate, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

// Accepts forms such as "7,5%" and "+20". The whole remaining text must be one number, otherwise
// the result is empty; the 0 to 100 range is left to vat_calc.
std::optional<double> read_rate_text(std::string_view text) {
  text = base::trim_unicode_space(text);
  while (!text.empty() && text.back() == '%') text.remove_suffix(1);
  std::string s(text);
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  std::string_view body(s);
  // from_chars takes no leading plus, so it is removed here, but not before a second sign: "+20"
  // becomes "20", while "+-5" stays malformed and is refused.
  if (body.size() > 1 && body.front() == '+' && body[1] != '-' && body[1] != '+') body.remove_prefix(1);
  double value = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::invalid_argument || res.ptr != body.data() + body.size()) return std::nullopt;
  // On out_of_range from_chars leaves value at its initial 0, so without this branch 1e999 would
  // pass as a rate of 0.
  if (res.ec == std::errc::result_out_of_range) {
    // 1e999 reads as infinity (refused by the range check), 1e-999 as zero.
    const auto e = body.find_first_of("eE");
    const bool underflow = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    const double magnitude = underflow ? 0.0 : HUGE_VAL;
    return body.front() == '-' ? -magnitude : magnitude;
  }
  return value;
}

}  // namespace

ToolResult amount_in_words(const nlohmann::json& args) {
  const nlohmann::json& obj = object_or_empty(args);
  const nlohmann::json* amount_arg = find(obj, "amount");
  if (amount_arg == nullptr) return std::unexpected("Нужна сумма amount");
  const auto amount = read_amount_arg(*amount_arg);
  if (!amount) return std::unexpected(amount.error());
  if (*amount < 0) return std::unexpected("Сумма прописью пишется для неотрицательных чисел");

  const nlohmann::json* currency_arg = find(obj, "currency");
  // A missing or non-string currency means RUB, while a string that matches no table row is an
  // error.
  const std::string code = base::upper_text(
      currency_arg != nullptr && currency_arg->is_string() ? currency_arg->get_ref<const std::string&>() : "RUB");
  const nlohmann::json* fraction_arg = find(obj, "fraction_in_words");
  const bool fraction_in_words = fraction_arg != nullptr && fraction_arg->is_boolean() && fraction_arg->get<bool>();

  const Currency* currency = find_currency(code);
  if (currency == nullptr) {
    return std::unexpected("Валюта " + code + " не поддерживается: RUB, USD, EUR, CNY, KZT, BYN");
  }
  // Both casts rely on the negative check above, since a negative value would wrap to a huge
  // unsigned one. An amount of 2105 splits into 21 and 5 and is reported as "21.05".
  const auto whole = static_cast<std::uint64_t>(*amount / 100);
  const auto fraction = static_cast<std::uint64_t>(*amount % 100);
  std::string text = number_words(whole, false) + " " + currency->whole[static_cast<std::size_t>(plural_class(whole))];
  text += " ";
  text += fraction_in_words ? number_words(fraction, currency->fraction_feminine) : two_digits(fraction);
  text += " ";
  text += currency->fraction[static_cast<std::size_t>(plural_class(fraction))];

  // The code goes back as the caller wrote it, only upper-cased: RUR stays RUR, though it shares a
  // row with RUB.
  return nlohmann::json{{"amount", std::to_string(whole) + "." + two_digits(fraction)},
                        {"currency", code},
                        {"words", base::upper_first(text)},
                        {"words_lowercase", text}};
}

ToolResult vat_calc(const nlohmann::json& args) {
  const nlohmann::json& obj = object_or_empty(args);
  const nlohmann::json* amount_arg = find(obj, "amount");
  if (amount_arg == nullptr) return std::unexpected("Нужна сумма amount");
  const auto amount = read_amount_arg(*amount_arg);
  if (!amount) return std::unexpected(amount.error());

  std::optional<double> rate;
  if (const nlohmann::json* rate_arg = find(obj, "rate")) {
    if (rate_arg->is_number())
      rate = rate_arg->get<double>();
    else if (rate_arg->is_string())
      rate = read_rate_text(rate_arg->get_ref<const std::string&>());
  }
  if (!rate) return std::unexpected("Нужна ставка rate в процентах, например 22, 20, 10, 7, 5 или 0");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(*rate >= 0.0 && *rate <= 100.0)) return std::unexpected("Ставка НДС — от 0 до 100 процентов");

  bool included = true;
  if (const nlohmann::json* mode_arg = find(obj, "mode"); mode_arg != nullptr && mode_arg->is_string()) {
    const std::string& mode = mode_arg->get_ref<const std::string&>();
    if (mode == "on_top" || mode == "top" || mode == "сверху") {
      included = false;
    } else if (mode != "included" && mode != "incl" && mode != "в том числе") {
      return std::unexpected("Режим «" + mode + "» неизвестен: included (в том числе) или on_top (сверху)");
    }
  }

  // The rate in hundredths of a percent, 0 to 10000: 20 becomes 2000. It is rounded because 0.29 *
  // 100 comes out just below 29 in binary floating point, and a plain cast would give 28.
  const auto h = static_cast<int128>(std::round(*rate * 100.0));
  const int128 a = *amount;
  // Negative amounts are rounded like positive ones, with the sign put back, so that
  // a refund's VAT mirrors the sale's.
  const bool negative = a < 0;
  const int128 magnitude = negative ? -a : a;
  int128 vat = 0;
  if (included) {
    // The amount already contains the tax, so the divisor is 100% plus the rate: 120.00 at 20% is
    // 12000 * 2000 / 12000 = 2000, or 20.00.
    vat = div_round_half_up(magnitude * h, 10000 + h);
  } else {
    vat = magnitude * h / 10000;
    // A remainder of 5000 or more rounds up: 1.25 at 10% is 125 * 1000 = 125000, so 12 with
    // remainder 5000 becomes 13, or 0.13.
    if (magnitude * h % 10000 > 4999) ++vat;
  }
  if (negative) vat = -vat;
  // The tax is the one rounded figure; net and gross follow by exact subtraction or addition, so
  // net + vat equals gross in both modes.
  const int128 net = included ? a - vat : a;
  const int128 gross = included ? a : a + vat;

  const std::string r = rate_text(*rate);
  const std::string shown = money_value(a).dump();
  const std::string formula =
      included ? "НДС = " + shown + " × " + r + " / (100 + " + r + ")" : "НДС = " + shown + " × " + r + " / 100";
  return nlohmann::json{{"formula", formula},
                        {"gross", money_value(gross)},
                        {"mode", included ? "included" : "on_top"},
                        {"net", money_value(net)},
                        {"rate", *rate},
                        {"vat", money_value(vat)}};
}

}  // namespace nivora::ru
