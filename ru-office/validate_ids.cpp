// The validate_ids tool: checks of Russian tax, registration and bank requisites.
#include <array>
#include <span>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

// Checks requisites by their form and, where the code has a rule for it, by their control digits.
// validate_ids collects the values, strips each with normalize_requisite, takes the kind from the
// caller or from detect_kind, and hands both to check, which picks the checker. A checker returns
// a flag with a Russian explanation, so a wrong number is a normal result, and only a call without
// a usable value is an error. Checkers that compute control digits test characters and length
// first, because digit and weighted_sum do no checks of their own.
struct Verdict {
  bool valid;
  std::string detail;
};

// True for an empty text as well, so callers must check the length separately.
bool all_ascii_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Needs i inside s and an ASCII digit at that place; other characters would give a meaningless
// number.
int digit(std::string_view s, std::size_t i) {
  return s[i] - '0';
}

// Reads as many leading digits as there are weights, so s must be at least that long. Control
// digits that follow them stay out of the sum.
int weighted_sum(std::string_view s, std::span<const int> weights) {
  int sum = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) sum += weights[i] * digit(s, i);
  return sum;
}

// A remainder of 10 does not fit in one digit and becomes 0; a sum of 279 leaves 4.
int mod11_control(int sum) {
  return sum % 11 % 10;
}

// Expects 0 to 99 and pads to two places, as СНИЛС control numbers are written: 5 gives "05".
std::string two_digit(int v) {
  return std::string(v < 10 ? "0" : "") + std::to_string(v);
}

// Guesses from the length in bytes and the digits. Nine characters fit both БИК and КПП, so the
// prefix decides, and КПП also takes texts with letters. A kind named by the caller bypasses this
// guess.
std::string detect_kind(std::string_view n) {
  const bool digits = all_ascii_digits(n);
  switch (n.size()) {
    case 9:
      return digits && (n.starts_with("04") || n.starts_with("00")) ? "bik" : "kpp";
    case 10:
    case 12:
      return digits ? "inn" : "unknown";
    case 11:
      return digits ? "snils" : "unknown";
    case 13:
      return digits ? "ogrn" : "unknown";
    case 15:
      return digits ? "ogrnip" : "unknown";
    case 20:
      return digits ? "account" : "unknown";
    default:
      return "unknown";
  }
}

// The length selects the scheme: one control digit for 10 digits, two for 12. For example,
// 123456789 gives the sum 279 and 279 % 11 = 4, so 1234567894 is valid.
Verdict check_inn(std::string_view n) {
  if (!all_ascii_digits(n)) return {false, "ИНН состоит только из цифр"};
  if (n.size() == 10) {
    static constexpr std::array<int, 9> w = {2, 4, 10, 3, 5, 9, 4, 6, 8};
    const int k10 = mod11_control(weighted_sum(n, w));
    if (k10 == digit(n, 9)) return {true, "ИНН юридического лица, контрольная цифра сходится"};
    return {false, "ИНН юридического лица: контрольная цифра должна быть " + std::to_string(k10) + ", а стоит " +
                       std::to_string(digit(n, 9))};
  }
  if (n.size() == 12) {
    static constexpr std::array<int, 10> w11 = {7, 2, 4, 10, 3, 5, 9, 4, 6, 8};
    static constexpr std::array<int, 11> w12 = {3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8};
    const int k11 = mod11_control(weighted_sum(n, w11));
    // The twelfth digit is computed over the correct eleventh one, so that the pair
    // named in the message makes a valid number when written in.
    std::string corrected(n);
    corrected[10] = static_cast<char>('0' + k11);
    // For 123456789012 the first control digit is 257 % 11 = 4. With that 4 in place the second
    // sum is 282, which leaves 7, so the message names 47. Summing over the stated 1 would give 5
    // and a pair that still fails.
    const int k12 = mod11_control(weighted_sum(corrected, w12));
    if (k11 == digit(n, 10) && k12 == digit(n, 11)) {
      return {true, "ИНН физического лица или ИП, обе контрольные цифры сходятся"};
    }
    return {false, "ИНН физического лица: контрольные цифры должны быть " + std::to_string(k11) + std::to_string(k12) +
                       ", а стоят " + std::string(n.substr(10, 2))};
  }
  return {false, "ИНН — 10 цифр у организации или 12 у физического лица и ИП, здесь " + std::to_string(n.size())};
}

bool is_ascii_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}

// Decodes first so that the length is counted in characters: a Cyrillic letter takes two bytes but
// counts once in the message. Such a letter is still refused, even where it looks like a Latin
// one, and so are lower-case letters.
Verdict check_kpp(std::string_view n) {
  const std::u32string chars = base::utf8_decode(n);
  if (chars.size() != 9) return {false, "КПП — 9 знаков, здесь " + std::to_string(chars.size())};
  bool ok = true;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // Zero-based, so these are the fifth and sixth characters.
    const bool letter_allowed = i == 4 || i == 5;
    ok = ok && (is_ascii_digit(c) || (letter_allowed && c >= U'A' && c <= U'Z'));
  }
  if (ok) return {true, "КПП по форме верен (контрольной суммы у КПП нет); у ИП КПП не бывает"};
  return {false, "КПП: 4 цифры, 2 цифры или заглавные латинские буквы, 3 цифры"};
}

// Tests only digits, length and prefix; whether such a bank exists is not looked up.
Verdict check_bik(std::string_view n) {
  if (!all_ascii_digits(n)) return {false, "БИК состоит только из цифр"};
  if (n.size() != 9) return {false, "БИК — 9 цифр, здесь " + std::to_string(n.size())};
  if (n.starts_with("04")) return {true, "БИК российского банка по форме верен (начинается с 04)"};
  // Divisions of the Federal Treasury have had identifiers of their own since 2021.
  if (n.starts_with("00")) {
    return {true, "БИК территориального органа Федерального казначейства по форме верен (начинается с 00)"};
  }
  return {false, "БИК российского банка начинается с 04"};
}

Verdict check_snils(std::string_view n) {
  if (!all_ascii_digits(n)) return {false, "СНИЛС состоит только из цифр"};
  if (n.size() != 11) return {false, "СНИЛС — 11 цифр, здесь " + std::to_string(n.size())};
  // Numbers up to 001001998 are accepted without comparing the control number. Nine digits fit an
  // int, so stoi cannot overflow.
  if (std::stoi(std::string(n.substr(0, 9))) < 1001999) {
    return {true, "СНИЛС с номером до 001-001-998 контрольным числом не проверяется"};
  }
  static constexpr std::array<int, 9> w = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  const int s = weighted_sum(n, w);
  // Stays 0 for sums of 100 and 101, and a remainder of 100 also becomes 0, as the control number
  // has two digits. For example, 123456789 gives the sum 165 and 165 % 101 = 64, so 12345678964 is
  // valid.
  int control = 0;
  if (s < 100)
    control = s;
  else if (s > 101)
    control = s % 101 == 100 ? 0 : s % 101;
  const int stated = digit(n, 9) * 10 + digit(n, 10);
  if (control == stated) return {true, "СНИЛС: контрольное число сходится"};
  return {false, "СНИЛС: контрольное число должно быть " + two_digit(control) + ", а стоит " + two_digit(stated)};
}

// Serves both kinds: length must be 13 for ОГРН or 15 for ОГРНИП, and it also selects the divisor,
// 11 or 13.
Verdict check_ogrn(std::string_view n, std::size_t length) {
  const std::string name = length == 13 ? "ОГРН" : "ОГРНИП";
  if (!all_ascii_digits(n)) return {false, name + " состоит только из цифр"};
  if (n.size() != length) {
    return {false, name + " — " + std::to_string(length) + " цифр, здесь " + std::to_string(n.size())};
  }
  // The body has 12 or 14 digits, too many for 32 bits. For example, 123456789012 % 11 = 7, so
  // 1234567890127 is a valid ОГРН.
  const std::uint64_t body = std::stoull(std::string(n.substr(0, length - 1)));
  const auto control = static_cast<int>(body % (length == 13 ? 11 : 13) % 10);
  const int last = digit(n, length - 1);
  if (control == last) return {true, name + ": контрольная цифра сходится"};
  return {false,
          name + ": контрольная цифра должна быть " + std::to_string(control) + ", а стоит " + std::to_string(last)};
}

// An account number can only be checked together with its bank's БИК, so a missing or malformed
// one makes the verdict invalid even if the account itself is right.
Verdict check_account(std::string_view n, const std::optional<std::string>& bik_arg) {
  if (!all_ascii_digits(n)) return {false, "Номер счёта состоит только из цифр"};
  if (n.size() != 20) return {false, "Номер счёта — 20 цифр, здесь " + std::to_string(n.size())};
  // The bik argument does not pass through normalize_requisite, so outer white space is removed
  // here; inner spaces or hyphens make it fail the next test.
  const std::string_view bik = bik_arg ? base::trim_unicode_space(*bik_arg) : std::string_view{};
  if (bik.size() != 9 || !all_ascii_digits(bik)) {
    return {false, "Для проверки счёта нужен БИК банка (аргумент bik, 9 цифр)"};
  }
  const bool correspondent = n.starts_with("301");
  // Accounts held at divisions of the Bank of Russia and of the Treasury (БИК beginning
  // with 00) are keyed, like correspondent accounts, by "0" and the БИК's 5th and 6th digits.
  const std::string key =
      correspondent || bik.starts_with("00") ? "0" + std::string(bik.substr(4, 2)) : std::string(bik.substr(6, 3));
  // With БИК 041234567 the prefix is 567 for an ordinary account and 034 for one starting with
  // 301. Either way the text has 23 digits.
  const std::string all = key + std::string(n);
  static constexpr std::array<int, 3> w = {7, 1, 3};
  int sum = 0;
  // The weights 7, 1, 3 repeat from the first digit of the prefix, not of the account. Only the
  // last digit of the total matters, so the products need no reduction.
  for (std::size_t i = 0; i < all.size(); ++i) sum += digit(all, i) * w[i % 3];
  const std::string type = correspondent ? "корреспондентский" : "расчётный";
  if (sum % 10 == 0) return {true, "Счёт (" + type + ") соответствует БИК: ключ сходится"};
  return {false, "Счёт (" + type + ") не соответствует БИК: ключ не сходится — проверьте номер счёта или БИК"};
}

// Kinds are matched exactly, including case. An unknown one gives an invalid verdict for that
// value instead of failing the whole call.
Verdict check(std::string_view kind, std::string_view n, const std::optional<std::string>& bik) {
  if (kind == "inn") return check_inn(n);
  if (kind == "kpp") return check_kpp(n);
  if (kind == "bik") return check_bik(n);
  if (kind == "snils") return check_snils(n);
  if (kind == "ogrn") return check_ogrn(n, 13);
  if (kind == "ogrnip") return check_ogrn(n, 15);
  if (kind == "account") return check_account(n, bik);
  return {false, "Неизвестный вид реквизита «" + std::string(kind) + "»: inn, kpp, ogrn, ogrnip, snils, bik, account"};
}

// A JSON number has no leading zeros, so a БИК such as 041234567 has to arrive as a string. Values
// that are neither text nor number give nothing.
std::optional<std::string> value_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

}  // namespace

// Turns "123-456-789 64" into "12345678964". Other dashes, such as an en dash, are kept and later
// fail the digit test.
std::string normalize_requisite(std::string_view value) {
  std::string out;
  for (const char32_t c : base::utf8_decode(value)) {
    if (c != U'-' && !base::is_unicode_space(c)) base::utf8_append(out, c);
  }
  return out;
}

ToolResult validate_ids(const nlohmann::json& args) {
  const nlohmann::json obj = args.is_object() ? args : nlohmann::json::object();
  std::vector<std::string> values;
  // Entries of values come first, then value, and results keep that order, duplicates included.
  // Array entries of other types are skipped and do not appear in the counts.
  if (const auto it = obj.find("values"); it != obj.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (auto text = value_text(v)) values.push_back(std::move(*text));
    }
  }
  if (const auto it = obj.find("value"); it != obj.end()) {
    if (auto text = value_text(*it)) values.push_back(std::move(*text));
  }
  if (values.empty()) return std::unexpected("Нужен реквизит: value или массив values");

  std::optional<std::string> given_kind;
  if (const auto it = obj.find("kind"); it != obj.end() && it->is_string()) {
    const std::string& k = it->get_ref<const std::string&>();
    // A blank kind or "auto" means detection; anything else is passed on as given.
    if (!base::trim_unicode_space(k).empty() && k != "auto") given_kind = k;
  }
  std::optional<std::string> bik;
  // One БИК serves all accounts in the call; the other checkers ignore it.
  if (const auto it = obj.find("bik"); it != obj.end()) bik = value_text(*it);

  nlohmann::json results = nlohmann::json::array();
  int valid = 0;
  for (const std::string& value : values) {
    const std::string normalized = normalize_requisite(value);
    // Detection runs for each value on the stripped text, so one call can mix kinds.
    const std::string kind = given_kind ? *given_kind : detect_kind(normalized);
    const Verdict verdict = check(kind, normalized, bik);
    if (verdict.valid) ++valid;
    // Returns the original text beside the stripped one, so the caller can match a result to its
    // input.
    results.push_back({{"detail", verdict.detail},
                       {"kind", kind},
                       {"normalized", normalized},
                       {"valid", verdict.valid},
                       {"value", value}});
  }
  return nlohmann::json{{"checked", results.size()}, {"results", results}, {"valid", valid}};
}

}  // namespace nivora::ru
