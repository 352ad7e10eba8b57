// The format_ru tool: dates, numbers, money and names written the Russian way.
#include <array>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "ru-office/amount.hpp"
#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

// Writes a value the Russian way, as a date, number, amount of money or name with initials.
// format_ru checks the arguments, picks the separator and passes both to one formatter chosen by
// kind. Each formatter reads its own options from the same object and returns the text along with
// the kind. Most options of the wrong type fall back to a default, whereas a bad value is an
// error.
constexpr std::array<const char*, 12> kMonthsGenitive = {"января",   "февраля", "марта",  "апреля",
                                                         "мая",      "июня",    "июля",   "августа",
                                                         "сентября", "октября", "ноября", "декабря"};

// A JSON number is passed on as its text, so a numeric date fails later in parse_date_any with its
// digits quoted.
std::optional<std::string> text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

// Gives null for a missing key. The pointer refers into obj and is valid only while obj lives
// unchanged.
const nlohmann::json* find(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

ToolResult format_date(const nlohmann::json& obj, const nlohmann::json& value, const std::string& sep) {
  const auto text = text_of(value);
  if (!text) return std::unexpected("Дата должна быть строкой");
  const auto date = parse_date_any(*text);
  if (!date) return std::unexpected(date.error());

  const std::string iso = format_date_iso(*date);
  const nlohmann::json* style = find(obj, "style");
  // A missing, non-string or unknown style ends up in the long form with the month name.
  const std::string style_text = style != nullptr && style->is_string() ? style->get<std::string>() : "";
  std::string formatted;
  if (style_text == "iso") {
    formatted = iso;
  } else if (style_text == "short") {
    // Cuts by position from the ISO text: "2026-09-05" gives "05", "09" and "2026".
    formatted = iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
  } else {
    // The day has no leading zero here: "5 сентября 2026 г.". The month index stays in range
    // because parse_date_any returns only real dates.
    formatted = std::to_string(static_cast<unsigned>(date->day())) + " " +
                kMonthsGenitive[static_cast<unsigned>(date->month()) - 1] + " " +
                std::to_string(static_cast<int>(date->year())) + sep + "г.";
  }
  return nlohmann::json{{"formatted", formatted}, {"iso", iso}, {"kind", "date"}, {"weekday", weekday_name(*date)}};
}

ToolResult format_amount(const nlohmann::json& obj, const nlohmann::json& value, const std::string& kind,
                         const std::string& sep) {
  const auto amount = read_amount_arg(value);
  if (!amount) return std::unexpected(amount.error());
  const bool money = kind == "money";

  // The amount is in hundredths, so 150000 is whole and gets no decimals, while 150050 gets two.
  // Money starts from two in either case.
  int decimals = money || *amount % 100 != 0 ? 2 : 0;
  if (const nlohmann::json* d = find(obj, "decimals"); d != nullptr && d->is_number_integer()) {
    // Parsed non-negative integers are held unsigned, negative ones signed.
    if (d->is_number_unsigned())
      decimals = static_cast<int>(std::min<std::uint64_t>(d->get<std::uint64_t>(), 2));
    else if (d->get<std::int64_t>() >= 0)
      decimals = static_cast<int>(std::min<std::int64_t>(d->get<std::int64_t>(), 2));
  }
  std::string formatted = format_number_ru(*amount, decimals, sep);
  if (money) {
    const nlohmann::json* currency = find(obj, "currency");
    formatted += sep + (currency != nullptr && currency->is_string() ? currency->get<std::string>() : "₽");
  }
  // value is built from the full amount, so it keeps the hundredths even when decimals hides them
  // in formatted.
  return nlohmann::json{{"formatted", formatted}, {"kind", kind}, {"value", plain_amount_text(*amount)}};
}

ToolResult format_initials(const nlohmann::json& obj, const nlohmann::json& value, const std::string& sep) {
  const auto text = text_of(value);
  if (!text) return std::unexpected("ФИО должно быть строкой");
  std::vector<std::u32string> words;
  std::u32string current;
  for (const char32_t c : base::utf8_decode(*text)) {
    if (base::is_unicode_space(c)) {
      // Runs of spaces add no empty words, so front() on a word below has a character to read.
      // clear() then puts the moved-from string into a known state for reuse.
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last word has no space after it and would be lost without this.
  if (!current.empty()) words.push_back(std::move(current));
  if (words.empty()) return std::unexpected("Пустое ФИО");

  const std::string surname = base::utf8_encode(words.front());
  std::string initials;
  // The first word is taken as the surname, and each later one contributes its upper-cased first
  // letter and a point.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!initials.empty()) initials += sep;
    initials += base::utf8_encode(base::upper_char(words[i].front())) + ".";
  }
  std::string formatted = surname;
  // With a single word there are no initials, so the surname stands alone and order has no effect.
  if (!initials.empty()) {
    const nlohmann::json* order = find(obj, "order");
    const bool initials_first = order != nullptr && order->is_string() && *order == "initials_first";
    formatted = initials_first ? initials + sep + surname : surname + sep + initials;
  }
  return nlohmann::json{{"formatted", formatted}, {"kind", "initials"}, {"surname", surname}};
}

}  // namespace

ToolResult format_ru(const nlohmann::json& args) {
  static const nlohmann::json empty = nlohmann::json::object();
  // Binds to the caller's object without a copy; the static empty object gives the reference
  // something lasting to bind to otherwise.
  const nlohmann::json& obj = args.is_object() ? args : empty;
  const nlohmann::json* kind_arg = find(obj, "kind");
  if (kind_arg == nullptr || !kind_arg->is_string())
    return std::unexpected("Нужен kind: date, number, money или initials");
  const nlohmann::json* value = find(obj, "value");
  if (value == nullptr) return std::unexpected("Нужно значение value");
  const nlohmann::json* nbsp = find(obj, "nbsp");
  // Only an explicit false selects a plain space. By default a no-break space keeps digit groups,
  // units and initials from being split across lines.
  const std::string sep = nbsp != nullptr && nbsp->is_boolean() && !nbsp->get<bool>() ? " " : "\u00A0";

  const std::string& kind = kind_arg->get_ref<const std::string&>();
  if (kind == "date") return format_date(obj, *value, sep);
  if (kind == "number" || kind == "money") return format_amount(obj, *value, kind, sep);
  if (kind == "initials") return format_initials(obj, *value, sep);
  return std::unexpected("kind «" + kind + "» неизвестен: date, number, money или initials");
}

}  // namespace nivora::ru
