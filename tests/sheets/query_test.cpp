// Row filters, ordering, grouping and table_query over small CSV tables.
#include <gtest/gtest.h>

#include "tests/files/fixture.hpp"
#include "tools/sheets/query.hpp"
#include "tools/sheets/sheet_tools.hpp"

namespace nivora::tools::sheets {
namespace {

using Json = nlohmann::json;
using S = std::string;

// Sends the operator and value through read_where_conditions, so each case covers the reading of a
// condition as well as its evaluation. The one-column table exists only to let column 1 resolve;
// the cell goes straight to condition_holds.
bool holds(const std::string& op, const Json& value, const CellValue& cell) {
  SheetTable table;
  table.headers = {"A"};
  auto conditions = read_where_conditions(table, Json::array({{{"column", 1}, {"op", op}, {"value", value}}}));
  EXPECT_TRUE(conditions) << conditions.error();
  return condition_holds(conditions->at(0), cell);
}

TEST(RowFilters, OperatorsAgainstCells) {
  const DateTime march15{days_from_civil(2024, 3, 15), 0};
  struct Case {
    std::string op;
    // "between" needs a pair: the lone "2024-03-15" fails even for a cell holding that very day. A
    // null value acts as empty text for "contains".
    Json value;
    // std::monostate is the empty cell. It fails eq "" but passes in [""] and contains "", so
    // these operators can't be swapped for one another.
    CellValue cell;
    // For example, ">=" with "1 000" holds for the text "1 200,50" because both are read as
    // numbers, 1200.5 against 1000, while 999.0 fails.
    bool expected;
  } cases[] = {
      {">=", "1 000", S("1 200,50"), true},
      {">=", "1 000", 999.0, false},
      {">=", "1 000", std::monostate{}, false},
      {"ne", "x", std::monostate{}, true},
      {"eq", 1200.5, S("1 200,50"), true},
      {"eq", "2024-03-15", S("15.03.2024"), true},
      {"eq", "москва ", S("Москва"), true},
      {"eq", "", std::monostate{}, false},
      {"between", {"01.01.2024", "2024-03-31"}, march15, true},
      {"between", {"01.01.2024", "2024-03-31"}, S("01.04.2024"), false},
      {"between", "2024-03-15", march15, false},
      {"in", {"Москва", "Казань"}, S("МОСКВА"), true},
      {"in", {"Москва", "Казань"}, S(" казань"), true},
      {"in", {""}, std::monostate{}, true},
      {"in", Json::array(), S("x"), false},
      {"contains", "", std::monostate{}, true},
      {"contains", nullptr, S("x"), true},
      {"not_contains", "ab", S("xAbx"), false},
      {"starts_with", 12, 1234.0, true},
      {"ends_with", "ва", S("  Москва  "), true},
      {"empty", nullptr, S("   "), true},
      {"not_empty", nullptr, S("a"), true},
      // A number value never compares a non-numeric cell as text.
      {">", 1000, S("н/д"), false},
      {"<", 1000, S("н/д"), false},
      {"<=", "1000", S("abc"), false},
      {"between", {0, 5000}, S("н/д"), false},
      {"ne", 1000, S("н/д"), true},
      {">", "a", S("b"), true},
      {"РАВНО ", "x", S("X"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(holds(c.op, c.value, c.cell), c.expected) << c.op << " " << c.value.dump();
}

TEST(RowFilters, ReadingErrors) {
  SheetTable table;
  table.headers = {"A", "B"};
  // The message quotes the operator as written, double space included, although lookup ignores
  // case and outer spaces ("РАВНО " is accepted above).
  EXPECT_EQ(
      read_where_conditions(table, Json::array({{{"column", "A"}, {"op", "не  равно"}}})).error(),
      "Оператор «не  равно» неизвестен: eq, ne, gt, gte, lt, lte, contains, not_contains, starts_with, ends_with, "
      "empty, not_empty, in, between");
  // Both the column and the operator are wrong here; the column error wins, so the column is
  // checked first.
  EXPECT_EQ(read_where_conditions(table, Json::array({{{"op", "bad"}}})).error(),
            "Колонка задаётся заголовком, буквой или номером");
  // A bare object in place of an array gives no conditions and no error.
  EXPECT_TRUE(read_where_conditions(table, Json::object({{"column", "A"}}))->empty());
}

TEST(Ordering, CellComparisonAndStableSort) {
  EXPECT_LT(compare_cells(true, 999.0), 0);
  EXPECT_LT(compare_cells(999.0, S("1 200,50 руб.")), 0);
  // Case is ignored: by bytes "B" would come before "a".
  EXPECT_LT(compare_cells(S("apple"), S("Banana")), 0);
  EXPECT_LT(compare_cells(S("b"), S("я")), 0);
  // Letters follow code points, not the alphabet: ё (U+0451) comes after я (U+044F).
  EXPECT_LT(compare_cells(S("я"), S("ё")), 0);
  // Unlike "руб." above, "шт" does not leave a number: 10 against 9 would come out positive.
  EXPECT_LT(compare_cells(10.0, S("9 шт")), 0);
  // Compared as dates in two notations; as plain text "2025…" would come after "05…".
  EXPECT_LT(compare_cells(S("2025-09-04"), S("05.09.2025")), 0);
  EXPECT_EQ(compare_cells(DateTime{10, 1}, DateTime{10, 5}), 0);
  EXPECT_GT(compare_cells(std::monostate{}, 1.0), 0);

  std::vector<Row> table = {{S("x"), 2.0}, {S("y"), 1.0}, {S("z"), 2.0}, {S("w"), std::monostate{}}};
  // Descending must reverse the comparison, not the sorted result: reversing the ascending order
  // y, x, z, w would put z before x.
  ASSERT_TRUE(sort_rows(table, {"Имя", "Сумма"}, {{"Сумма", true}}));
  EXPECT_EQ(cell_text(table[0][0]), "w");  // empty first when descending
  EXPECT_EQ(cell_text(table[1][0]), "x");  // equal keys keep their order
  EXPECT_EQ(cell_text(table[2][0]), "z");
  EXPECT_EQ(cell_text(table[3][0]), "y");
  std::vector<Row> none = {{1.0}};
  // "4" is tried as a column number too, but there are only three names. The lookup fails before
  // the row, which has a single cell, matters.
  EXPECT_EQ(sort_rows(none, {"Отдел", "sum(Сумма)", "avg(Сумма)"}, {{"4", false}}).error(),
            "Колонка сортировки «4» не найдена; есть: Отдел, sum(Сумма), avg(Сумма)");
}

TEST(Ordering, KeysFindAggregateAndPeriodColumns) {
  const std::vector<std::string> names = {"Отдел", "sum(Сумма)", "avg(Сумма)"};
  std::vector<Row> rows = {{S("a"), 1.0, 9.0}, {S("b"), 2.0, 8.0}};
  // No column is called just "Сумма"; the key finds sum(Сумма). Had it found avg(Сумма), "a" with
  // 9 would lead.
  ASSERT_TRUE(sort_rows(rows, names, {{"Сумма", true}}));
  EXPECT_EQ(cell_text(rows[0][0]), "b");
  ASSERT_TRUE(sort_rows(rows, names, {{"avg", false}}));
  EXPECT_EQ(cell_text(rows[0][0]), "b");
  // Column numbers count from 1, so "3" is avg(Сумма), and 9 comes before 8.
  ASSERT_TRUE(sort_rows(rows, names, {{"3", true}}));
  EXPECT_EQ(cell_text(rows[0][0]), "a");
  std::vector<Row> months = {{S("2025-02"), 1.0}, {S("2025-01"), 1.0}};
  // The key matches "Дата (месяц)" despite its case and the period suffix. The counts are equal,
  // so sorting by count(Дата) would leave 2025-02 first.
  ASSERT_TRUE(sort_rows(months, {"Дата (месяц)", "count(Дата)"}, {{"дата", false}}));
  EXPECT_EQ(cell_text(months[0][0]), "2025-01");
  // Six entries give three keys: a leading minus means descending and is cut from the name, and
  // entries without a text column are skipped.
  const auto keys = read_order_by(
      Json::array({"-Сумма", "Дата", {{"column", "Отдел"}, {"desc", true}}, {{"column", 3}}, 3, nullptr}));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0].descending);
  EXPECT_EQ(keys[0].column, "Сумма");
  EXPECT_TRUE(keys[2].descending);
}

// Each test must write t.csv before calling query, which fills in the path itself. A failed call
// is recorded and yields a null Json, so later lookups fail their checks instead of dereferencing
// an error.
class QueryTest : public files::testing::FileToolsTest {
 protected:
  Json query(Json args) {
    args["path"] = at("t.csv").string();
    auto reply = table_query(args);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Json();
  }
};

TEST_F(QueryTest, RowsModeFiltersSelectsAndPages) {
  put(at("t.csv"),
      "Город;Сумма;Дата\nМосква;100;2025-01-15\nказань ;1 200,50;20.01.2025\n МОСКВА;н/д;2025-02-03\n"
      "Тверь;50;скоро\n");
  auto all = query({});
  EXPECT_EQ(all["mode"], "rows");
  EXPECT_EQ(all["columns"], Json({"_row", "Город", "Сумма", "Дата"}));
  EXPECT_EQ(all["source_rows"], 4);
  // _row is the row in the file: the header is row 1, so data starts at 2.
  EXPECT_EQ(all["rows"][0][0], 2);
  // 100 and 1200.5 pass; 50 is too small and "н/д" is no number. Columns may be given by letter,
  // number or heading, and a column selected twice appears twice.
  auto big = query({{"where", {{{"column", "Сумма"}, {"op", ">"}, {"value", 60}}}}, {"select", {"A", 2, "Город"}}});
  EXPECT_EQ(big["matched"], 2);
  EXPECT_EQ(big["columns"], Json({"_row", "Город", "Сумма", "Город"}));
  // "Москва" and " МОСКВА" count as one value, leaving three of four rows. The first row of each
  // value is kept with its original text and _row.
  auto distinct = query({{"select", {"Город"}}, {"distinct", true}});
  EXPECT_EQ(distinct["returned"], 3);
  EXPECT_EQ(distinct["rows"][1], Json({3, "казань "}));
  // A limit of 0 is raised to 1, so one row returns and the reply is marked truncated.
  auto ordered = query({{"order_by", {"-Сумма", "_row"}}, {"limit", 0}});
  // "н/д" has no number, so it is compared as text and sorts above the digits when descending.
  EXPECT_EQ(ordered["rows"], Json::array({Json::array({4, " МОСКВА", "н/д", "2025-02-03"})}));
  EXPECT_EQ(ordered["truncated"], true);
  // An offset past the end is cut to the 4 matching rows, giving an empty page that is not
  // truncated.
  auto past = query({{"offset", 100}});
  EXPECT_EQ(past["offset"], 4);
  EXPECT_EQ(past["returned"], 0);
  EXPECT_EQ(past["truncated"], false);
  EXPECT_EQ(query({{"sheet", "Другой"}})["sheet"], "CSV");
}

TEST_F(QueryTest, AggregateModeGroupsByValuesAndPeriods) {
  put(at("t.csv"),
      "Отдел;Сумма;Дата\nСклад;10;2025-01-15\nсклад ;1 200,50 руб.;20.01.2025\nСКЛАД;TRUE;2025-02-03\n"
      "Офис;;скоро\nОфис;н/д;2025-02-10\n");
  // The function may come under "function" or "fn" in any case, and defaults to sum.
  auto by_department = query({{"group_by", {"Отдел"}},
                              {"aggregate",
                               {{{"column", "Сумма"}},
                                {{"column", "Сумма"}, {"function", "AVG"}},
                                {{"column", "Сумма"}, {"fn", "min"}},
                                {{"column", "Сумма"}, {"fn", "max"}},
                                {{"column", "Сумма"}, {"fn", "count"}},
                                {{"column", "Отдел"}, {"fn", "Distinct"}}}}});
  EXPECT_EQ(by_department["columns"], Json({"Отдел", "sum(Сумма)", "avg(Сумма)", "min(Сумма)", "max(Сумма)",
                                            "count(Сумма)", "count_distinct(Отдел)"}));
  // The three spellings of "Склад" form one group shown in its first spelling. Its sum is 10 +
  // 1200.5 = 1210.5 and its average divides by the 2 numeric cells, while count takes all 3
  // non-empty ones.
  EXPECT_EQ(by_department["groups"], 2);
  // "TRUE" in a CSV is a text: not a number, so it stays out of the sums.
  EXPECT_EQ(by_department["rows"][0], Json({"Склад", 1210.5, 605.25, 10, 1200.5, 3, 1}));
  // With no numeric cell the results are null, not 0; count is 1 because "н/д" counts and the
  // blank does not.
  EXPECT_EQ(by_department["rows"][1], Json({"Офис", nullptr, nullptr, nullptr, nullptr, 1, 1}));
  // Both date notations fall into the same month, and "скоро", which is no date, gets a group of
  // its own.
  auto by_month = query(
      {{"group_by", {{{"column", "Дата"}, {"by", "месяц"}}}}, {"aggregate", {{{"column", "Отдел"}, {"fn", "count"}}}}});
  EXPECT_EQ(by_month["columns"], Json({"Дата (месяц)", "count(Отдел)"}));
  EXPECT_EQ(by_month["rows"],
            Json::array({Json::array({"2025-01", 2}), Json::array({"2025-02", 2}), Json::array({"без даты", 1})}));
  auto quarter = query({{"group_by", {{{"column", "Дата"}, {"period", "Квартал "}}}}});
  EXPECT_EQ(quarter["rows"][0], Json({"2025-Q1"}));
  // A filter that matches nothing yields no groups, not one group with a null sum.
  auto none =
      query({{"where", {{{"column", "Отдел"}, {"value", "нет такого"}}}}, {"aggregate", {{{"column", "Сумма"}}}}});
  EXPECT_EQ(none["groups"], 0);
  // Calls table_query directly, since query() would report the expected error as a test failure.
  EXPECT_EQ(table_query({{"path", at("t.csv").string()}, {"group_by", {{{"column", "Дата"}, {"by", "week"}}}}}).error(),
            "Период группировки «week» неизвестен: day, month, quarter, year");
  EXPECT_EQ(
      table_query({{"path", at("t.csv").string()}, {"aggregate", {{{"column", "Сумма"}, {"fn", "median"}}}}}).error(),
      "Агрегат «median» неизвестен: sum, avg, min, max, count, count_distinct");
}

TEST_F(QueryTest, DuplicatesModeListsTheLargestGroupsFirst) {
  std::string text = "Код;Имя\n";
  for (int i = 0; i < 250; ++i) text += "K" + std::to_string(i) + ";a\nK" + std::to_string(i) + ";b\n";
  text += "K7;c\n;x\n;y\n";
  put(at("t.csv"), text);
  // duplicates_by takes precedence, so the malformed group_by raises no error.
  auto dups = query({{"duplicates_by", {"Код"}}, {"group_by", "not read"}});
  EXPECT_EQ(dups["mode"], "duplicates");
  EXPECT_EQ(dups["duplicate_groups"], 250);
  // Only rows beyond the first of each group count: 250 pairs give 250, and the third K7 makes
  // 251. The two rows with a blank code form no group.
  EXPECT_EQ(dups["duplicate_rows"], 251);
  EXPECT_EQ(dups["groups_listed"], 200);
  EXPECT_EQ(dups["groups"][0]["key"], Json({"K7"}));
  EXPECT_EQ(dups["groups"][0]["count"], 3);
  // Groups of equal size keep file order, so K0 in rows 2 and 3 follows K7.
  EXPECT_EQ(dups["groups"][1]["rows"], Json({2, 3}));
}

TEST(MergeSort, StableWithoutAStrictWeakOrder) {
  // "Less" here is not transitive (rock-paper-scissors); the sort still ends and keeps every element.
  std::vector<int> items = {0, 1, 2, 0, 1, 2, 2, 1, 0};
  // The comparison is a cycle: 0 before 1, 1 before 2, 2 before 0. Passing it to std::sort would
  // be undefined behaviour.
  merge_sort_stable(items, [](int a, int b) { return (a + 1) % 3 == b; });
  // A cycle has no correct order to expect, so the items are sorted again as plain ints and only
  // their contents are checked.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2, 2}));
}

}  // namespace
}  // namespace nivora::tools::sheets
