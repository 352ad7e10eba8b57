// table_query: filter, select, distinct, group and aggregate, sort and page, or list repeated rows.
#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/paths.hpp"
#include "tools/sheets/query.hpp"
#include "tools/sheets/sheet_tools.hpp"

namespace nivora::tools::sheets {
namespace {

// Answers one table query in stages: the sheet is loaded into a table, `where` reduces it to a
// list of matching row indices, and one of three branches builds the reply from that list.
// `duplicates_by` takes precedence over `group_by` and `aggregate`, which take precedence over the
// plain listing, so `select` and `distinct` have no effect in an aggregate query. The indices and
// row pointers refer to the loaded table, which must stay alive and unchanged until the reply is
// built. The aggregate and listing branches sort their complete result before a page is cut from
// it.
const Json& arg(const Json& args, std::string_view key) {
  // The function returns a reference, so the value for an absent key has to outlive the call. In
  // the other case the reference points into `args`.
  static const Json kNull;
  if (!args.is_object()) return kNull;
  const auto it = args.find(key);
  return it == args.end() ? kNull : *it;
}

// An absent key, null, a scalar and an empty array all count as "not given": `"select": []`
// returns every column instead of failing.
bool non_empty_array(const Json& value) {
  return value.is_array() && !value.empty();
}

// Duplicates and distinct rows are matched on trimmed, lower-cased text, so " Anna " and "anna"
// give the same key.
std::string key_text(const CellValue& cell) {
  return base::lower_text(base::trim_unicode_space(cell_text(cell)));
}

struct Page {
  std::uint64_t offset, returned;
};
Page page(const Json& args, std::uint64_t total) {
  // A limit of 0 becomes 1 and one of 5000 becomes 2000.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(files::optional_count_arg(args, "limit").value_or(200), 1, 2000);
  // The offset is capped at the total so that `total - offset` cannot wrap. With 250 rows and the
  // default limit, offset 200 gives {200, 50} and offset 900 gives {250, 0}.
  const std::uint64_t offset = std::min(files::optional_count_arg(args, "offset").value_or(0), total);
  return {offset, std::min(limit, total - offset)};
}

// Indexes without a bounds check, so `p` must come from page() called with the size of these same
// rows.
Json rows_json(const std::vector<Row>& rows, const Page& p) {
  Json out = Json::array();
  for (std::uint64_t i = p.offset; i < p.offset + p.returned; ++i) {
    Json row = Json::array();
    for (const auto& cell : rows[i]) row.push_back(cell_json(cell));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

ToolResult table_query(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::unexpected(base::not_found("Файл не найден: " + path_text(*path)));
  const auto header_row = files::optional_count_arg(args, "header_row");
  auto grid = load_sheet_grid(*path, files::optional_string_arg(args, "sheet"));
  if (!grid) return std::unexpected(grid.error());
  auto loaded = load_table(std::move(*grid), header_row);
  if (!loaded) return std::unexpected(loaded.error());
  const SheetTable& table = *loaded;
  auto conditions = read_where_conditions(table, arg(args, "where"));
  if (!conditions) return std::unexpected(conditions.error());
  // Indices into table.rows in ascending order; every branch below sees the matches in table
  // order.
  std::vector<std::size_t> matched;
  for (std::size_t i = 0; i < table.rows.size(); ++i)
    if (row_matches(*conditions, table.rows[i])) matched.push_back(i);

  Json reply = Json::object();
  reply["path"] = path_text(*path);
  reply["sheet"] = table.sheet;
  reply["header_row"] = table.header_row;
  reply["source_rows"] = table.rows.size();
  reply["matched"] = matched.size();

  if (non_empty_array(arg(args, "duplicates_by"))) {
    auto keys = resolve_columns(table, arg(args, "duplicates_by"));
    if (!keys) return std::unexpected(keys.error());
    std::vector<std::vector<std::size_t>> groups;
    // Maps a key to its position in `groups`, which keeps the groups in the order of their first
    // row.
    std::unordered_map<std::vector<std::string>, std::size_t, TextListHash> index;
    for (const std::size_t i : matched) {
      std::vector<std::string> key;
      bool all_empty = true;
      for (const std::size_t c : *keys) {
        key.push_back(key_text(table.rows[i][c]));
        all_empty = all_empty && key.back().empty();
      }
      // Rows whose key cells are all blank would otherwise form one large group. A single filled
      // key cell is enough to keep the row.
      if (all_empty) continue;
      // `groups.size()` is the position a new group will take, hence the emplace_back right after
      // an insertion. For a known key nothing is inserted and `it->second` is the existing group.
      const auto [it, inserted] = index.emplace(std::move(key), groups.size());
      if (inserted) groups.emplace_back();
      groups[it->second].push_back(i);
    }
    // This shifts the groups, so the positions held in `index` are no longer valid from here on.
    std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
    // Largest groups first; groups of equal size keep the order of their first rows because the
    // sort is stable.
    merge_sort_stable(groups, [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // Counts only the surplus rows: groups of 3 and 2 rows give 2 + 1 = 3. The total covers every
    // group, including those beyond the 200 listed.
    std::uint64_t duplicate_rows = 0;
    for (const auto& g : groups) duplicate_rows += g.size() - 1;
    Json listed = Json::array();
    for (std::size_t k = 0; k < groups.size() && k < 200; ++k) {
      Json key = Json::array();
      // The key is shown with the original cells of the group's first row, not with the normalised
      // text used for matching.
      for (const std::size_t c : *keys) key.push_back(cell_json(table.rows[groups[k].front()][c]));
      Json numbers = Json::array();
      for (const std::size_t i : groups[k]) numbers.push_back(table.first_data_row + i);
      listed.push_back(
          Json::object({{"key", std::move(key)}, {"count", groups[k].size()}, {"rows", std::move(numbers)}}));
    }
    Json names = Json::array();
    for (const std::size_t c : *keys) names.push_back(table.headers[c]);
    reply["mode"] = "duplicates";
    reply["key_columns"] = std::move(names);
    reply["duplicate_groups"] = groups.size();
    reply["duplicate_rows"] = duplicate_rows;
    reply["groups_listed"] = listed.size();
    reply["groups"] = std::move(listed);
    return reply;
  }

  const auto keys = read_order_by(arg(args, "order_by"));
  if (non_empty_array(arg(args, "group_by")) || non_empty_array(arg(args, "aggregate"))) {
    auto groups = read_group_items(table, arg(args, "group_by"));
    if (!groups) return std::unexpected(groups.error());
    auto aggregates = read_aggregates(table, arg(args, "aggregate"));
    if (!aggregates) return std::unexpected(aggregates.error());
    const auto names = group_column_names(table, *groups, *aggregates);
    std::vector<const Row*> rows;
    rows.reserve(matched.size());
    for (const std::size_t i : matched) rows.push_back(&table.rows[i]);
    auto results = group_result_rows(rows, *groups, *aggregates);
    // Keys are resolved against the result's column names, not the sheet's headers. The default
    // order applies only when no usable `order_by` key was read.
    if (auto sorted = sort_rows(results, names, keys.empty() ? default_group_order(table, *groups) : keys); !sorted)
      return std::unexpected(sorted.error());
    const Page p = page(args, results.size());
    reply["mode"] = "aggregate";
    reply["columns"] = names;
    reply["groups"] = results.size();
    reply["rows"] = rows_json(results, p);
    reply["offset"] = p.offset;
    reply["returned"] = p.returned;
    reply["truncated"] = p.offset + p.returned < results.size();
    return reply;
  }

  std::vector<std::size_t> selected;
  if (non_empty_array(arg(args, "select"))) {
    auto columns = resolve_columns(table, arg(args, "select"));
    if (!columns) return std::unexpected(columns.error());
    selected = std::move(*columns);
  } else {
    for (std::size_t c = 0; c < table.headers.size(); ++c) selected.push_back(c);
  }
  // The row number is an ordinary first column, so it travels with its row through the sort and
  // can itself be named in `order_by`.
  std::vector<std::string> names{"_row"};
  for (const std::size_t c : selected) names.push_back(table.headers[c]);
  const bool distinct = files::optional_bool_arg(args, "distinct").value_or(false);
  std::vector<Row> results;
  std::unordered_set<std::vector<std::string>, TextListHash> seen;
  for (const std::size_t i : matched) {
    // Only the selected columns form the key, and the first matching row with a given key is kept.
    // Including `_row` would make every row unique.
    if (distinct) {
      std::vector<std::string> key;
      for (const std::size_t c : selected) key.push_back(key_text(table.rows[i][c]));
      if (!seen.insert(std::move(key)).second) continue;
    }
    Row row;
    row.reserve(selected.size() + 1);
    row.emplace_back(static_cast<double>(table.first_data_row + i));
    for (const std::size_t c : selected) row.push_back(table.rows[i][c]);
    results.push_back(std::move(row));
  }
  // `names` holds `_row` and the selected columns, so a column left out of `select` is not among
  // the names a sort key can match.
  if (auto sorted = sort_rows(results, names, keys); !sorted) return std::unexpected(sorted.error());
  const Page p = page(args, results.size());
  reply["mode"] = "rows";
  reply["columns"] = names;
  reply["rows"] = rows_json(results, p);
  reply["offset"] = p.offset;
  reply["returned"] = p.returned;
  reply["truncated"] = p.offset + p.returned < results.size();
  return reply;
}

}  // namespace nivora::tools::sheets
