// Tests of the vat_calc tool.
#include <gtest/gtest.h>

#include "ru-office/amount.hpp"
#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

using json = nlohmann::json;

// Expected amounts are the JSON text of doubles, so 1000 is "1000.0" and ten kopecks are "0.1".
struct VatCase {
  json args;
  const char* net;
  const char* vat;
  const char* gross;
};

TEST(VatCalc, Amounts) {
  // The tax is rounded to a kopeck and the other amount follows by subtraction or addition, so net
  // and vat add up to gross. For 100 at 22 % included: 10000 × 2200 / 12200 is 1803.28 kopecks, so
  // vat is 18.03 and net 81.97. For 1.01 at 100 % the tax is 50.5 kopecks, rounded to 51, which
  // leaves 0.50. Without a mode the tax is taken as included. In the last case the gross is twice
  // the int64 maximum in kopecks, so the sum needs a wider type.
  const VatCase cases[] = {
      {{{"amount", 1200}, {"rate", 20}}, "1000.0", "200.0", "1200.0"},
      {{{"amount", 100}, {"rate", 22}}, "81.97", "18.03", "100.0"},
      {{{"amount", 100}, {"rate", 22}, {"mode", "on_top"}}, "100.0", "22.0", "122.0"},
      {{{"amount", 110}, {"rate", 10}, {"mode", "incl"}}, "100.0", "10.0", "110.0"},
      {{{"amount", 1000}, {"rate", "20%"}, {"mode", "сверху"}}, "1000.0", "200.0", "1200.0"},
      {{{"amount", 1200}, {"rate", 0}}, "1200.0", "0.0", "1200.0"},
      {{{"amount", 1200}, {"rate", 0}, {"mode", "top"}}, "1200.0", "0.0", "1200.0"},
      {{{"amount", "0.05"}, {"rate", 10}, {"mode", "on_top"}}, "0.05", "0.01", "0.06"},
      {{{"amount", "0.04"}, {"rate", 10}, {"mode", "on_top"}}, "0.04", "0.0", "0.04"},
      // Included at 20 %: 3 × 2000 / 12000 is exactly half a kopeck, rounded up.
      {{{"amount", "0.03"}, {"rate", 20}}, "0.02", "0.01", "0.03"},
      {{{"amount", "0.02"}, {"rate", 20}}, "0.02", "0.0", "0.02"},
      {{{"amount", "0.10"}, {"rate", 10}}, "0.09", "0.01", "0.1"},
      {{{"amount", "0.05"}, {"rate", 10}}, "0.05", "0.0", "0.05"},
      {{{"amount", "1.01"}, {"rate", 100}}, "0.5", "0.51", "1.01"},
      {{{"amount", "1.01"}, {"rate", 100}, {"mode", "on_top"}}, "1.01", "1.01", "2.02"},
      {{{"amount", 100}, {"rate", "7,5"}, {"mode", "on_top"}}, "100.0", "7.5", "107.5"},
      {{{"amount", 100}, {"rate", 16.666}, {"mode", "on_top"}}, "100.0", "16.67", "116.67"},
      {{{"amount", 100}, {"rate", 0.285}, {"mode", "on_top"}}, "100.0", "0.28", "100.28"},
      {{{"amount", "-0.50"}, {"rate", 20}, {"mode", "on_top"}}, "-0.5", "-0.1", "-0.6"},
      // Negative amounts round like positive ones, with the sign put back.
      {{{"amount", "-0.05"}, {"rate", 10}, {"mode", "on_top"}}, "-0.05", "-0.01", "-0.06"},
      {{{"amount", "-0.11"}, {"rate", 10}}, "-0.1", "-0.01", "-0.11"},
      {{{"amount", "92233720368547758.07"}, {"rate", 100}, {"mode", "on_top"}},
       "9.223372036854776e+16",
       "9.223372036854776e+16",
       "1.8446744073709552e+17"},
  };
  for (const VatCase& c : cases) {
    const auto reply = vat_calc(c.args);
    ASSERT_TRUE(reply.has_value()) << c.args.dump() << ": " << reply.error();
    // Comparing the dumped text also shows that the amount is a JSON number and how it is printed.
    EXPECT_EQ(reply->at("net").dump(), c.net) << c.args.dump();
    EXPECT_EQ(reply->at("vat").dump(), c.vat) << c.args.dump();
    EXPECT_EQ(reply->at("gross").dump(), c.gross) << c.args.dump();
  }
}

TEST(VatCalc, ReplyAndFormulas) {
  const auto included = vat_calc({{"amount", 1200}, {"rate", 20}});
  ASSERT_TRUE(included.has_value());
  // The delimiter x is needed because the formula ends in a bracket followed by a quote, which
  // would close a plain raw string.
  EXPECT_EQ(included->dump(), R"x({"formula":"НДС = 1200.0 × 20 / (100 + 20)","gross":1200.0,"mode":"included",)x"
                              R"("net":1000.0,"rate":20.0,"vat":200.0})");
  const auto on_top = vat_calc({{"amount", 1000}, {"rate", "20%"}, {"mode", "сверху"}});
  EXPECT_EQ(on_top->at("formula"), "НДС = 1000.0 × 20 / 100");
  EXPECT_EQ(on_top->at("mode"), "on_top");
  const auto fractional = vat_calc({{"amount", "18,03"}, {"rate", 16.666}, {"mode", "в том числе"}});
  EXPECT_EQ(fractional->at("formula"), "НДС = 18.03 × 16.666 / (100 + 16.666)");
  // The rate is returned as given, not rounded to two decimals.
  EXPECT_EQ(fractional->at("rate"), 16.666);
  // Trailing percent signs are dropped, even two of them.
  EXPECT_EQ(vat_calc({{"amount", 1}, {"rate", "7.5%%"}})->at("rate"), 7.5);
  EXPECT_EQ(vat_calc({{"amount", 1}, {"rate", " +5 "}})->at("rate"), 5.0);
  EXPECT_EQ(vat_calc({{"amount", 1}, {"rate", "1e1"}})->at("formula"), "НДС = 1.0 × 10 / (100 + 10)");
  // The rate is written out in full, where default stream output of this double would give 1e-07.
  EXPECT_EQ(vat_calc({{"amount", 1}, {"rate", 0.0000001}})->at("formula"), "НДС = 1.0 × 0.0000001 / (100 + 0.0000001)");
}

TEST(VatCalc, Errors) {
  const char* need_rate = "Нужна ставка rate в процентах, например 22, 20, 10, 7, 5 или 0";
  const char* range = "Ставка НДС — от 0 до 100 процентов";
  EXPECT_EQ(vat_calc({{"rate", 20}}).error(), "Нужна сумма amount");
  // Both arguments are bad, and the amount is reported first.
  EXPECT_EQ(vat_calc({{"amount", "abc"}, {"rate", "x"}}).error(), "Не удалось прочитать сумму из «abc»");
  EXPECT_EQ(vat_calc({{"amount", json::array()}}).error(), "Сумма должна быть числом или строкой");
  // A null json stands for a missing rate. A percent sign directly after the number is accepted,
  // but with a space between them the rate is unreadable.
  for (const json& rate : {json(), json("abc"), json(true), json(" 10 % "), json(""), json("%"), json("10 5")}) {
    json args = {{"amount", 100}};
    if (!rate.is_null()) args["rate"] = rate;
    EXPECT_EQ(vat_calc(args).error(), need_rate) << rate.dump();
  }
  // "inf", "NaN" and "1e999" are read as numbers, so they get the range message and not the one
  // for unreadable text.
  for (const json& rate : {json(100.01), json(-1), json("inf"), json("NaN"), json("1e999"), json("-0.5")}) {
    EXPECT_EQ(vat_calc({{"amount", 100}, {"rate", rate}}).error(), range) << rate.dump();
  }
  // The range is checked before the mode.
  EXPECT_EQ(vat_calc({{"amount", 100}, {"rate", 200}, {"mode", "bad"}}).error(), range);
  for (const char* mode : {"Included", "on top", ""}) {
    EXPECT_EQ(vat_calc({{"amount", 100}, {"rate", 20}, {"mode", mode}}).error(),
              std::string("Режим «") + mode + "» неизвестен: included (в том числе) или on_top (сверху)");
  }
  // A mode that is not a string does not cause an error.
  EXPECT_TRUE(vat_calc({{"amount", 100}, {"rate", 20}, {"mode", 5}}).has_value());
}

TEST(MoneyValue, KeepsTheSignOfSmallNegatives) {
  EXPECT_EQ(money_value(20000).dump(), "200.0");
  EXPECT_EQ(money_value(1803).dump(), "18.03");
  // The whole roubles of -50 kopecks are 0, so the sign must not be taken from them.
  EXPECT_EQ(money_value(-50).dump(), "-0.5");
  EXPECT_EQ(money_value(0).dump(), "0.0");
  // 22000000 / 12200 is 1803.28 and goes down; the exact half 5 / 10 goes up to 1.
  EXPECT_EQ(div_round_half_up(22000000, 12200), 1803);
  EXPECT_EQ(div_round_half_up(5, 10), 1);
  EXPECT_EQ(div_round_half_up(4, 10), 0);
}

}  // namespace
}  // namespace nivora::ru
