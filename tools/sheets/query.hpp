// Table queries: row filters, ordering, grouping by values or calendar periods, aggregates.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/sheets/table.hpp"

namespace nivora::tools::sheets {

using Json = nlohmann::json;

enum class CompareOp {
  Eq,
  Ne,
  Gt,
  Gte,
  Lt,
  Lte,
  Contains,
  NotContains,
  StartsWith,
  EndsWith,
  Empty,
  NotEmpty,
  In,
  Between
};
enum class CellOrdering { Less, Equal, Greater, Incomparable };

struct WhereCondition {
  std::size_t column = 0;
  CompareOp op = CompareOp::Eq;
  Json value;
};

[[nodiscard]] std::expected<std::vector<WhereCondition>, base::Failure> read_where_conditions(const SheetTable& table,
                                                                                              const Json& where);
[[nodiscard]] CellOrdering compare_cell_to_value(const CellValue& cell, const Json& value);
[[nodiscard]] bool condition_holds(const WhereCondition& condition, const CellValue& cell);
[[nodiscard]] bool row_matches(const std::vector<WhereCondition>& conditions, const Row& row);
[[nodiscard]] std::string value_text(const Json& value);

struct OrderKey {
  std::string column;
  bool descending = false;
};
[[nodiscard]] std::vector<OrderKey> read_order_by(const Json& items);
// -1, 0 or 1: empty cells last, then numbers, dates, and lower-cased texts.
[[nodiscard]] int compare_cells(const CellValue& a, const CellValue& b);
// Resolves the keys against the column names and sorts stably; the rows stay as they were on an error.
[[nodiscard]] std::expected<void, base::Failure> sort_rows(std::vector<Row>& rows,
                                                           const std::vector<std::string>& names,
                                                           const std::vector<OrderKey>& keys);

// A stable merge sort that needs no strict weak order: `less(a, b)` is asked only whether b must move before a.
template <typename T, typename Less>
void merge_sort_stable(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = less(items[j], items[i]) ? std::move(items[j++]) : std::move(items[i++]);
      while (i < mid) buffer[k++] = std::move(items[i++]);
      while (j < hi) buffer[k++] = std::move(items[j++]);
    }
    items.swap(buffer);
  }
}

// Hash of a list of key texts (grouping and duplicate detection).
struct TextListHash {
  std::size_t operator()(const std::vector<std::string>& key) const {
    std::size_t h = key.size();
    for (const auto& s : key) h = h * 1000003 ^ std::hash<std::string>{}(s);
    return h;
  }
};

enum class GroupPeriod { Day, Month, Quarter, Year };
struct GroupItem {
  std::size_t column = 0;
  std::optional<GroupPeriod> period;
};
enum class AggregateFn { Sum, Avg, Min, Max, Count, CountDistinct };
struct AggregateSpec {
  std::size_t column = 0;
  AggregateFn fn = AggregateFn::Sum;
  std::string alias;
};

[[nodiscard]] std::expected<std::vector<GroupItem>, base::Failure> read_group_items(const SheetTable& table,
                                                                                    const Json& items);
[[nodiscard]] std::expected<std::vector<AggregateSpec>, base::Failure> read_aggregates(const SheetTable& table,
                                                                                       const Json& items);
[[nodiscard]] std::vector<std::string> group_column_names(const SheetTable& table, const std::vector<GroupItem>& groups,
                                                          const std::vector<AggregateSpec>& aggregates);
// One result row per group (groups in the order of their first row).
[[nodiscard]] std::vector<Row> group_result_rows(const std::vector<const Row*>& rows,
                                                 const std::vector<GroupItem>& groups,
                                                 const std::vector<AggregateSpec>& aggregates);
[[nodiscard]] std::vector<OrderKey> default_group_order(const SheetTable& table, const std::vector<GroupItem>& groups);

}  // namespace nivora::tools::sheets
