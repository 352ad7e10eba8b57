// Row filters, cell ordering with a stable sort, grouping by values and periods, and aggregates.
#include "tools/sheets/query.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "base/text.hpp"
#include "ru-office/dates.hpp"
#include "tools/args.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::tools::sheets {
namespace {

// Filters, groups, aggregates and sorts sheet rows from requests given as JSON. The read_
// functions turn a request into conditions, order keys, group items or aggregate specs, and those
// naming table columns resolve them to indexes at once. row_matches, group_result_rows and
// sort_rows then work on rows alone. Comparisons try numbers first, then dates, then lowercased
// text. Order keys stay as names until sort_rows, which looks them up among the headings it is
// given; for grouped results these are the ones group_column_names builds, so both sides must
// agree on how a heading is spelled.
std::string lower(std::string_view text) {
  return base::lower_text(text);
}
// The form in which operator words, group keys and whole texts are compared, so letter case and
// outer spaces do not matter.
std::string lower_trim(std::string_view text) {
  return base::lower_text(base::trim_unicode_space(text));
}

// Booleans count as 1 and 0, and text counts when parse_money gives a finite number. A stored
// double is returned as it is, NaN included, so callers that order the result have to deal with
// NaN.
std::optional<double> cell_number(const CellValue& cell) {
  if (const auto* d = std::get_if<double>(&cell)) return *d;
  if (const auto* b = std::get_if<bool>(&cell)) return *b ? 1.0 : 0.0;
  if (const auto* s = text_of(cell)) {
    const auto v = parse_money(*s);
    if (v && std::isfinite(*v)) return v;
  }
  return std::nullopt;
}

// The counterpart of cell_number for the requested value, so a number written as a JSON string
// still compares as a number. Null, arrays and objects have none.
std::optional<double> value_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) return parse_money(value.get_ref<const std::string&>());
  return std::nullopt;
}

// The date as a day count. Only the days of a DateTime are used, so two times on the same day are
// equal. A plain number is not taken for a date, even if it might be a spreadsheet's date serial.
std::optional<std::int64_t> cell_date(const CellValue& cell) {
  if (const auto* dt = std::get_if<DateTime>(&cell)) return dt->days;
  if (const auto* s = text_of(cell)) {
    if (auto d = ru::parse_date_any(*s))
      return days_from_civil(static_cast<int>(d->year()), static_cast<unsigned>(d->month()),
                             static_cast<unsigned>(d->day()));
  }
  return std::nullopt;
}

// Uses the same day count as cell_date, which is what makes the two results comparable.
std::optional<std::int64_t> text_date(std::string_view text) {
  if (auto d = ru::parse_date_any(text))
    return days_from_civil(static_cast<int>(d->year()), static_cast<unsigned>(d->month()),
                           static_cast<unsigned>(d->day()));
  return std::nullopt;
}

// Built on "<" alone, so a NaN would come out as Equal to everything; compare_cell_to_value
// filters NaN out before calling it.
template <typename T>
CellOrdering order_of(const T& a, const T& b) {
  if (a < b) return CellOrdering::Less;
  if (b < a) return CellOrdering::Greater;
  return CellOrdering::Equal;
}

// The ordering operators do not fall back to texts when the value is a number and the cell has none.
bool numeric_value_against_non_number(const CellValue& cell, const Json& value) {
  // Without this test a cell "n/a" would pass "greater than 100", since as text "n" sorts after
  // "1". A numeric string such as "100" counts as a number here too.
  const bool numeric_value =
      value.is_number() || (value.is_string() && parse_money(value.get_ref<const std::string&>()));
  return numeric_value && !is_empty(cell) && !cell_number(cell);
}

// Serves all four ordering operators and both ends of Between: want_less picks the side and
// or_equal admits equality. An Incomparable result is neither Less nor Greater, so the condition
// fails.
bool ordered(const CellValue& cell, const Json& value, bool want_less, bool or_equal) {
  if (numeric_value_against_non_number(cell, value)) return false;
  const auto c = compare_cell_to_value(cell, value);
  if (c == CellOrdering::Equal) return or_equal;
  return want_less ? c == CellOrdering::Less : c == CellOrdering::Greater;
}

struct OpName {
  std::string_view text;
  CompareOp op;
};
// Matched exactly against text that has been through lower_trim, so a new spelling must be
// lowercase and without outer spaces or it can never match. The message in read_where_conditions
// lists the operators by hand and has to be kept in step.
constexpr OpName kOps[] = {
    {"eq", CompareOp::Eq},
    {"=", CompareOp::Eq},
    {"==", CompareOp::Eq},
    {"равно", CompareOp::Eq},
    {"ne", CompareOp::Ne},
    {"!=", CompareOp::Ne},
    {"<>", CompareOp::Ne},
    {"не равно", CompareOp::Ne},
    {"gt", CompareOp::Gt},
    {">", CompareOp::Gt},
    {"больше", CompareOp::Gt},
    {"gte", CompareOp::Gte},
    {">=", CompareOp::Gte},
    {"не меньше", CompareOp::Gte},
    {"lt", CompareOp::Lt},
    {"<", CompareOp::Lt},
    {"меньше", CompareOp::Lt},
    {"lte", CompareOp::Lte},
    {"<=", CompareOp::Lte},
    {"не больше", CompareOp::Lte},
    {"contains", CompareOp::Contains},
    {"содержит", CompareOp::Contains},
    {"not_contains", CompareOp::NotContains},
    {"не содержит", CompareOp::NotContains},
    {"starts_with", CompareOp::StartsWith},
    {"начинается", CompareOp::StartsWith},
    {"ends_with", CompareOp::EndsWith},
    {"заканчивается", CompareOp::EndsWith},
    {"empty", CompareOp::Empty},
    {"пусто", CompareOp::Empty},
    {"not_empty", CompareOp::NotEmpty},
    {"не пусто", CompareOp::NotEmpty},
    {"in", CompareOp::In},
    {"в списке", CompareOp::In},
    {"between", CompareOp::Between},
    {"между", CompareOp::Between},
};

// Returns null both for a missing key and for a value that is not an object, so callers need no
// type check first. The pointer leads into the given object and is valid only while that lives
// unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Strings are returned bare because dump() would wrap them in quotes and no cell text would match.
// Other values take their JSON form: 5 gives "5", true gives "true".
std::string value_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Anything but an array means no conditions, and then row_matches accepts every row. One bad
// column or operator fails the whole request instead of dropping the condition, which would
// silently let more rows through.
std::expected<std::vector<WhereCondition>, base::Failure> read_where_conditions(const SheetTable& table,
                                                                                const Json& where) {
  std::vector<WhereCondition> out;
  if (!where.is_array()) return out;
  for (const auto& element : where) {
    WhereCondition condition;
    // Stands in for a missing column, so resolve_column decides what that means. It is static
    // because its address is handed on.
    static const Json kNull;
    const Json* column = member(element, "column");
    auto index = resolve_column(table, column == nullptr ? &kNull : column);
    if (!index) return std::unexpected(index.error());
    condition.column = *index;
    // A missing or non-string operator is no error: the condition keeps the default operator of
    // WhereCondition.
    if (const Json* op = member(element, "op"); op != nullptr && op->is_string()) {
      const std::string text = lower_trim(op->get_ref<const std::string&>());
      bool found = false;
      for (const auto& candidate : kOps) {
        if (candidate.text == text) {
          condition.op = candidate.op;
          found = true;
          break;
        }
      }
      if (!found)
        return std::unexpected(
            "Оператор «" + text +
            "» неизвестен: eq, ne, gt, gte, lt, lte, contains, not_contains, starts_with, ends_with, "
            "empty, not_empty, in, between");
    }
    if (const Json* value = member(element, "value")) condition.value = *value;
    out.push_back(std::move(condition));
  }
  return out;
}

// Picks the first reading that both sides share: numbers, then dates, then text. A cell 10 against
// the value 9 is Greater, though as text "10" would sort before "9". If only one side reads as a
// number or a date, that reading is dropped and the next one is tried.
CellOrdering compare_cell_to_value(const CellValue& cell, const Json& value) {
  const auto a = cell_number(cell);
  const auto b = value_number(value);
  if (a && b) {
    // NaN has no order, and order_of would report it as Equal, making an Eq filter accept it.
    if (std::isnan(*a) || std::isnan(*b)) return CellOrdering::Incomparable;
    return order_of(*a, *b);
  }
  if (value.is_string()) {
    // Dates are tried only against a string, since JSON has no date type and a bare number is not
    // read as one.
    const auto da = cell_date(cell);
    if (da) {
      if (const auto db = text_date(value.get_ref<const std::string&>())) return order_of(*da, *db);
    }
  }
  return order_of(lower_trim(cell_text(cell)), lower_trim(value_text(value)));
}

// Decides one condition for one cell. A value that does not suit the operator makes the result
// false or falls back to text; it never raises an error, as only the operator and column were
// checked when the request was read.
bool condition_holds(const WhereCondition& condition, const CellValue& cell) {
  const Json& value = condition.value;
  switch (condition.op) {
    // An empty cell equals nothing here, not even an empty value; the Empty operator is the way to
    // find it. Ne is the exact opposite, so empty cells pass it.
    case CompareOp::Eq:
      return !is_empty(cell) && compare_cell_to_value(cell, value) == CellOrdering::Equal;
    case CompareOp::Ne:
      return is_empty(cell) || compare_cell_to_value(cell, value) != CellOrdering::Equal;
    case CompareOp::Gt:
      return !is_empty(cell) && ordered(cell, value, false, false);
    case CompareOp::Gte:
      return !is_empty(cell) && ordered(cell, value, false, true);
    case CompareOp::Lt:
      return !is_empty(cell) && ordered(cell, value, true, false);
    case CompareOp::Lte:
      return !is_empty(cell) && ordered(cell, value, true, true);
    // Neither side is trimmed, so spaces in the sought text count. An empty or null value is found
    // at position 0, and then Contains holds for any cell and NotContains for none.
    case CompareOp::Contains:
      return lower(cell_text(cell)).find(lower(value_text(value))) != std::string::npos;
    case CompareOp::NotContains:
      return lower(cell_text(cell)).find(lower(value_text(value))) == std::string::npos;
    case CompareOp::StartsWith: {
      const std::string text = lower(cell_text(cell));
      const std::string_view trimmed = base::trim_unicode_space(text);
      // Drops leading spaces only: the view runs from the first kept character to the end of the
      // untrimmed text, so "  Total " becomes "Total ". The lowercased text sits in a local
      // variable because the views point into it.
      const std::string_view view(trimmed.data(), static_cast<std::size_t>(text.data() + text.size() - trimmed.data()));
      return view.starts_with(lower_trim(value_text(value)));
    }
    case CompareOp::EndsWith: {
      const std::string text = lower(cell_text(cell));
      const std::string_view trimmed = base::trim_unicode_space(text);
      // The mirror case: the view starts at the text's own beginning and ends at the last kept
      // character, so only trailing spaces are dropped.
      const std::string_view view(text.data(), static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
      return view.ends_with(lower_trim(value_text(value)));
    }
    // Text made only of spaces counts as empty here, although is_empty is asked separately;
    // NotEmpty is the exact negation.
    case CompareOp::Empty:
      return is_empty(cell) || base::trim_unicode_space(cell_text(cell)).empty();
    case CompareOp::NotEmpty:
      return !is_empty(cell) && !base::trim_unicode_space(cell_text(cell)).empty();
    case CompareOp::In:
      // One match is enough, and an empty list matches nothing. A value that is not an array is
      // treated as a list of one.
      if (value.is_array()) {
        for (const auto& element : value)
          if (compare_cell_to_value(cell, element) == CellOrdering::Equal) return true;
        return false;
      }
      return compare_cell_to_value(cell, value) == CellOrdering::Equal;
    case CompareOp::Between:
      // A range needs exactly two bounds; any other shape matches no row.
      if (!value.is_array() || value.size() != 2 || is_empty(cell)) return false;
      // Both ends are included, and the bounds are not swapped: [10, 5] asks for numbers at least
      // 10 and at most 5, which none are.
      return ordered(cell, value[0], false, true) && ordered(cell, value[1], true, true);
  }
  return false;
}

// Conditions are joined by AND, and an empty list accepts the row. The row must have a cell at
// each condition's column.
bool row_matches(const std::vector<WhereCondition>& conditions, const Row& row) {
  for (const auto& condition : conditions)
    if (!condition_holds(condition, row[condition.column])) return false;
  return true;
}

// Accepts "name", "-name" for descending, or an object with "column" and "desc". Items of another
// shape are skipped without an error. Names are not checked here, because the headings to sort by
// may be those of a grouped result; sort_rows does that.
std::vector<OrderKey> read_order_by(const Json& items) {
  std::vector<OrderKey> keys;
  if (!items.is_array()) return keys;
  for (const auto& item : items) {
    if (item.is_string()) {
      const auto& s = item.get_ref<const std::string&>();
      // Only the first minus is taken as the direction, so a heading that itself begins with "-"
      // has to be given in the object form to sort ascending.
      if (!s.empty() && s.front() == '-')
        keys.push_back({s.substr(1), true});
      else
        keys.push_back({s, false});
    } else if (item.is_object()) {
      const Json* column = member(item, "column");
      if (column == nullptr || !column->is_string()) continue;
      const Json* desc = member(item, "desc");
      // Only a JSON true means descending; the string "true" leaves the order ascending.
      keys.push_back({column->get<std::string>(), desc != nullptr && desc->is_boolean() && desc->get<bool>()});
    }
  }
  return keys;
}

// Returns -1, 0 or 1. Empty cells rank after all others and equal each other. Like
// compare_cell_to_value it tries numbers, then dates, then text, each only when both cells can be
// read that way.
int compare_cells(const CellValue& a, const CellValue& b) {
  if (is_empty(a)) return is_empty(b) ? 0 : 1;
  if (is_empty(b)) return -1;
  const auto na = cell_number(a);
  const auto nb = cell_number(b);
  if (na && nb) {
    if (*na < *nb) return -1;
    if (*nb < *na) return 1;
    return 0;
  }
  const auto da = cell_date(a);
  const auto db = cell_date(b);
  if (da && db) return *da < *db ? -1 : (*db < *da ? 1 : 0);
  // Text is lowercased but not trimmed here, so leading spaces do affect the order.
  const std::string ta = lower(cell_text(a));
  const std::string tb = lower(cell_text(b));
  const int c = ta.compare(tb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

// Finds the column an order key means, going from the most exact reading to the loosest: the full
// heading, a heading with a period, an aggregate's function or source column, and last a position.
// Names come before positions so that a column headed "2024" can be sorted by that name.
std::optional<std::size_t> resolve_order_key(const std::string& text, const std::vector<std::string>& names) {
  const std::string t = normalize_header(text);
  std::vector<std::string> normalized;
  normalized.reserve(names.size());
  for (const auto& n : names) normalized.push_back(normalize_header(n));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (normalized[i] == t) return i;
  // A date grouped by month is headed "Date (месяц)", yet may be asked for as plain "Date". If it
  // is grouped by two periods, the name alone is ambiguous and the search moves on.
  std::vector<std::size_t> period;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (normalized[i].starts_with(t + " (")) period.push_back(i);
  if (period.size() == 1) return period.front();
  std::vector<std::pair<std::size_t, std::string>> candidates;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = normalized[i];
    const auto open = n.find('(');
    if (open == std::string::npos || n.empty() || n.back() != ')') continue;
    // Splits a heading at its first bracket: "sum(total)" has 10 characters and the bracket at 3,
    // so fn is "sum" and inner is the 10 - 3 - 2 = 5 characters "total". The key may name either
    // one.
    const std::string fn = n.substr(0, open);
    const std::string inner = n.substr(open + 1, n.size() - open - 2);
    if (inner == t || fn == t) candidates.emplace_back(i, fn);
  }
  if (candidates.size() == 1) return candidates.front().first;
  if (candidates.size() > 1) {
    // Settles a tie between several aggregates: with "avg(total)" and "sum(total)", the key
    // "total" means the sum. Within one function the leftmost column wins. These words must match
    // what fn_name returns, as it writes the default headings.
    for (const std::string_view preferred : {"sum", "avg", "max", "min", "count_distinct", "count"})
      for (const auto& [i, fn] : candidates)
        if (fn == preferred) return i;
  }
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // At most 19 digits are allowed because the largest such number, 9999999999999999999, still fits
  // 64 bits, so stoull cannot throw for overflow.
  if (!digits.empty() && digits.size() <= 19 && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::uint64_t n = std::stoull(std::string(digits));
    // Positions count from 1: "2" gives index 1, while "0" or a number past the last column leaves
    // the key unresolved.
    if (n >= 1 && n <= names.size()) return static_cast<std::size_t>(n - 1);
  }
  return std::nullopt;
}

}  // namespace

// Resolves every key before moving any row, so a failure leaves the rows as they were. Keys are
// checked even when there are too few rows to sort, which keeps a wrong column name from passing
// unnoticed on a small table.
std::expected<void, base::Failure> sort_rows(std::vector<Row>& rows, const std::vector<std::string>& names,
                                             const std::vector<OrderKey>& keys) {
  std::vector<std::pair<std::size_t, bool>> resolved;
  for (const auto& key : keys) {
    const auto index = resolve_order_key(key.column, names);
    if (!index) {
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      return std::unexpected("Колонка сортировки «" + key.column + "» не найдена; есть: " + list);
    }
    resolved.emplace_back(*index, key.descending);
  }
  if (resolved.empty() || rows.size() < 2) return {};
  // The first key that tells two rows apart decides. Rows equal on all keys compare as not less
  // either way, so the stable sort keeps their earlier order.
  merge_sort_stable(rows, [&](const Row& a, const Row& b) {
    for (const auto& [column, descending] : resolved) {
      int c = compare_cells(a[column], b[column]);
      // Negation turns the whole order of this key around, empty cells included: last when
      // ascending, they come first when descending.
      if (descending) c = -c;
      if (c != 0) return c < 0;
    }
    return false;
  });
  return {};
}

namespace {

struct PeriodWord {
  std::string_view text;
  GroupPeriod period;
};
// Compared with lower_trim text like kOps, so entries must be lowercase. Several words share a
// period, and "date" means grouping by day.
constexpr PeriodWord kPeriods[] = {
    {"day", GroupPeriod::Day},         {"date", GroupPeriod::Day},        {"день", GroupPeriod::Day},
    {"дата", GroupPeriod::Day},        {"month", GroupPeriod::Month},     {"месяц", GroupPeriod::Month},
    {"quarter", GroupPeriod::Quarter}, {"квартал", GroupPeriod::Quarter}, {"year", GroupPeriod::Year},
    {"год", GroupPeriod::Year},
};

struct FnWord {
  std::string_view text;
  AggregateFn fn;
};
// The spellings accepted in a request. Whichever is used, a default heading carries the one name
// fn_name gives, so "average" still produces "avg(...)".
constexpr FnWord kFunctions[] = {
    {"sum", AggregateFn::Sum},
    {"сумма", AggregateFn::Sum},
    {"avg", AggregateFn::Avg},
    {"average", AggregateFn::Avg},
    {"среднее", AggregateFn::Avg},
    {"min", AggregateFn::Min},
    {"минимум", AggregateFn::Min},
    {"max", AggregateFn::Max},
    {"максимум", AggregateFn::Max},
    {"count", AggregateFn::Count},
    {"количество", AggregateFn::Count},
    {"count_distinct", AggregateFn::CountDistinct},
    {"distinct", AggregateFn::CountDistinct},
    {"уникальных", AggregateFn::CountDistinct},
};

// These names go into default headings, and resolve_order_key later picks them apart again, so its
// preference list must change together with them.
std::string_view fn_name(AggregateFn fn) {
  switch (fn) {
    case AggregateFn::Sum:
      return "sum";
    case AggregateFn::Avg:
      return "avg";
    case AggregateFn::Min:
      return "min";
    case AggregateFn::Max:
      return "max";
    case AggregateFn::Count:
      return "count";
    case AggregateFn::CountDistinct:
      return "count_distinct";
  }
  return "sum";
}

// The word shown in brackets after a grouped column's heading. group_column_names and
// default_group_order both use it, which keeps their headings identical.
std::string_view period_word(GroupPeriod p) {
  switch (p) {
    case GroupPeriod::Day:
      return "день";
    case GroupPeriod::Month:
      return "месяц";
    case GroupPeriod::Quarter:
      return "квартал";
    case GroupPeriod::Year:
      return "год";
  }
  return "день";
}

// Zero padding makes the text order of day and month keys follow the calendar for four-digit
// years: "2024-02" sorts before "2024-10", which "2024-2" would not.
std::string period_key(std::int64_t days, GroupPeriod period) {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char buf[48];
  switch (period) {
    case GroupPeriod::Day:
      std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
      break;
    case GroupPeriod::Month:
      std::snprintf(buf, sizeof buf, "%04lld-%02u", static_cast<long long>(y), m);
      break;
    case GroupPeriod::Quarter:
      // Integer division maps months to quarters: May gives (5 - 1) / 3 + 1 = 2, and December
      // gives (12 - 1) / 3 + 1 = 4.
      std::snprintf(buf, sizeof buf, "%lld-Q%u", static_cast<long long>(y), (m - 1) / 3 + 1);
      break;
    case GroupPeriod::Year:
      std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
      break;
  }
  return buf;
}

// Rows with equal text here fall into one group, so "North" and " north " are counted together.
// With a period, cells that hold no date all get an empty key and form a single group.
std::string group_key_text(const Row& row, const GroupItem& item) {
  if (!item.period) return lower_trim(cell_text(row[item.column]));
  const auto date = cell_date(row[item.column]);
  return date ? period_key(*date, *item.period) : std::string();
}

}  // namespace

// An object item may carry a period; any other item goes to resolve_column as it stands and groups
// by plain value. Items that are not an array give no groups.
std::expected<std::vector<GroupItem>, base::Failure> read_group_items(const SheetTable& table, const Json& items) {
  std::vector<GroupItem> out;
  if (!items.is_array()) return out;
  static const Json kNull;
  for (const auto& item : items) {
    GroupItem group;
    if (item.is_object()) {
      const Json* column = member(item, "column");
      auto index = resolve_column(table, column == nullptr ? &kNull : column);
      if (!index) return std::unexpected(index.error());
      group.column = *index;
      const Json* period = member(item, "by");
      // "period" is consulted only when "by" is absent. If the chosen one is not a string, the
      // column is grouped by value with no error.
      if (period == nullptr) period = member(item, "period");
      if (period != nullptr && period->is_string()) {
        const std::string text = lower_trim(period->get_ref<const std::string&>());
        bool found = false;
        for (const auto& word : kPeriods) {
          if (word.text == text) {
            group.period = word.period;
            found = true;
            break;
          }
        }
        // An unknown period fails the request, since grouping by raw dates instead would give a
        // plausible but wrong table.
        if (!found) return std::unexpected("Период группировки «" + text + "» неизвестен: day, month, quarter, year");
      }
    } else {
      auto index = resolve_column(table, &item);
      if (!index) return std::unexpected(index.error());
      group.column = *index;
    }
    out.push_back(group);
  }
  return out;
}

// Each item needs a column, even for a count, because Count and CountDistinct look at the cells of
// that column.
std::expected<std::vector<AggregateSpec>, base::Failure> read_aggregates(const SheetTable& table, const Json& items) {
  std::vector<AggregateSpec> out;
  if (!items.is_array()) return out;
  static const Json kNull;
  for (const auto& item : items) {
    AggregateSpec spec;
    const Json* column = member(item, "column");
    auto index = resolve_column(table, column == nullptr ? &kNull : column);
    if (!index) return std::unexpected(index.error());
    spec.column = *index;
    const Json* fn = member(item, "fn");
    if (fn == nullptr) fn = member(item, "function");
    // Without a usable function name the aggregate is a sum. "function" is looked at only when
    // "fn" is absent.
    const std::string text = lower_trim(fn != nullptr && fn->is_string() ? fn->get_ref<const std::string&>() : "sum");
    bool found = false;
    for (const auto& word : kFunctions) {
      if (word.text == text) {
        spec.fn = word.fn;
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected("Агрегат «" + text + "» неизвестен: sum, avg, min, max, count, count_distinct");
    const Json* alias = member(item, "alias");
    // The default heading, such as "sum(Total)", has the bracketed form that resolve_order_key can
    // split. A custom alias without brackets can be sorted by only under its full name or its
    // position.
    spec.alias = alias != nullptr && alias->is_string()
                     ? alias->get<std::string>()
                     : std::string(fn_name(spec.fn)) + "(" + table.headers[spec.column] + ")";
    out.push_back(std::move(spec));
  }
  return out;
}

// Group columns come first and aggregates after them, in request order. group_result_rows appends
// its cells in the same order, and the two must stay in step or sorting by name would use the
// wrong column.
std::vector<std::string> group_column_names(const SheetTable& table, const std::vector<GroupItem>& groups,
                                            const std::vector<AggregateSpec>& aggregates) {
  std::vector<std::string> names;
  for (const auto& g : groups) {
    names.push_back(g.period ? table.headers[g.column] + " (" + std::string(period_word(*g.period)) + ")"
                             : table.headers[g.column]);
  }
  for (const auto& a : aggregates) names.push_back(a.alias);
  return names;
}

// Collects rows into groups by key, then builds one result row per group, in the order the groups
// first appear. With no group items every row shares the empty key and the result is one row of
// totals; with no input rows the result is empty.
std::vector<Row> group_result_rows(const std::vector<const Row*>& rows, const std::vector<GroupItem>& groups,
                                   const std::vector<AggregateSpec>& aggregates) {
  std::vector<std::vector<const Row*>> members;
  // Maps a group's key to its position in members. The separate vector is what preserves the order
  // of appearance, which an unordered map would lose.
  std::unordered_map<std::vector<std::string>, std::size_t, TextListHash> index;
  for (const Row* row : rows) {
    std::vector<std::string> key;
    key.reserve(groups.size());
    for (const auto& g : groups) key.push_back(group_key_text(*row, g));
    // members.size() is the position a new group is about to take, so it has to be read before the
    // group is added. Rows with keys A, B, A get positions 0, 1, 0; the third finds the existing
    // entry and joins group 0.
    const auto [it, inserted] = index.emplace(std::move(key), members.size());
    if (inserted) members.emplace_back();
    members[it->second].push_back(row);
  }
  std::vector<Row> out;
  out.reserve(members.size());
  for (const auto& group : members) {
    Row result;
    // A group is created together with its first row, so front() always exists.
    const Row& first = *group.front();
    for (const auto& g : groups) {
      if (!g.period) {
        // Shows the first row's own cell, keeping its type and spelling, because the key was
        // lowercased and trimmed for matching only.
        result.push_back(first[g.column]);
        continue;
      }
      const auto date = cell_date(first[g.column]);
      // Undated rows were grouped under an empty key, which gets a readable label here.
      result.emplace_back(date ? period_key(*date, *g.period) : std::string("без даты"));
    }
    for (const auto& a : aggregates) {
      if (a.fn == AggregateFn::Count) {
        std::size_t n = 0;
        // Counts cells that are not empty, whatever their type, so the result can be smaller than
        // the number of rows.
        for (const Row* row : group) n += is_empty((*row)[a.column]) ? 0 : 1;
        result.emplace_back(static_cast<double>(n));
        continue;
      }
      if (a.fn == AggregateFn::CountDistinct) {
        // Distinct values are compared as lowercased, trimmed text, so "A" and " a" count once.
        // Empty cells are left out.
        std::set<std::string> keys;
        for (const Row* row : group)
          if (!is_empty((*row)[a.column])) keys.insert(lower_trim(cell_text((*row)[a.column])));
        result.emplace_back(static_cast<double>(keys.size()));
        continue;
      }
      std::vector<double> numbers;
      for (const Row* row : group) {
        const CellValue& cell = (*row)[a.column];
        // Dates and error cells are set aside before any conversion to a number is tried, so they
        // affect neither the total nor the divisor of an average.
        if (std::holds_alternative<DateTime>(cell) || std::holds_alternative<CellError>(cell)) continue;
        if (const auto n = cell_number(cell)) numbers.push_back(*n);
      }
      // A group with nothing numeric gives an empty cell, so it is not mistaken for a real total
      // of 0. It also keeps the average from dividing by zero and min_element from being
      // dereferenced on an empty list.
      if (numbers.empty()) {
        result.emplace_back(std::monostate{});
        continue;
      }
      double value = 0;
      switch (a.fn) {
        case AggregateFn::Sum:
        case AggregateFn::Avg:
          for (const double n : numbers) value += n;
          // Divides by the numbers found and not by the rows: cells 10, empty and 20 give 30 / 2 =
          // 15.
          if (a.fn == AggregateFn::Avg) value /= static_cast<double>(numbers.size());
          break;
        case AggregateFn::Min:
          value = *std::min_element(numbers.begin(), numbers.end());
          break;
        case AggregateFn::Max:
          value = *std::max_element(numbers.begin(), numbers.end());
          break;
        // Count and CountDistinct were answered above and do not reach this switch.
        default:
          break;
      }
      result.emplace_back(round6(value));
    }
    out.push_back(std::move(result));
  }
  return out;
}

// Sorts period groups ascending, which puts them in time order. The heading is built exactly as in
// group_column_names so that resolve_order_key finds it on its first, exact pass. Groups by plain
// value add no key, and with no periods at all sort_rows leaves the order of first appearance.
std::vector<OrderKey> default_group_order(const SheetTable& table, const std::vector<GroupItem>& groups) {
  std::vector<OrderKey> keys;
  for (const auto& g : groups)
    if (g.period) keys.push_back({table.headers[g.column] + " (" + std::string(period_word(*g.period)) + ")", false});
  return keys;
}

}  // namespace nivora::tools::sheets
