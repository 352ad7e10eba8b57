// Tests of the calc tool.
#include <gtest/gtest.h>

#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

using json = nlohmann::json;

// Runs the calc tool on expressions and compares its exact decimal text or its error message. Two
// helpers unwrap the reply, and each marks the outcome it did not expect with a prefix, so a wrong
// case shows what came back. Results keep six decimals, and their bounds match a signed 128-bit
// count of millionths. The tables cover results and errors; the last test covers nesting and very
// long input.
std::string exact(const std::string& expression) {
  const auto reply = calc({{"expression", expression}});
  if (!reply) return "error: " + reply.error();
  return reply->at("exact").get<std::string>();
}

std::string error(const std::string& expression) {
  const auto reply = calc({{"expression", expression}});
  return reply ? "value: " + reply->at("exact").get<std::string>() : reply.error();
}

TEST(Calc, Results) {
  // Each operation rounds to six decimals, halves away from zero, so 1/3*3 is 0.333333 * 3 =
  // 0.999999. A percent sign divides just the value before it by 100: 1000 + 20% is 1000 + 0.2.
  const std::pair<const char*, const char*> cases[] = {
      {"12500 * 85.4594", "1068242.5"},
      {"1 000 000,5 + 0,5", "1000001"},
      {"1,5+1,5", "3"},
      {"3×4", "12"},
      {"8÷2", "4"},
      {"2·3", "6"},
      {"\u22125", "-5"},
      {"2 + 3 * 4", "14"},
      {"(2 + 3) * 4", "20"},
      {"10 - 4 - 3", "3"},
      {"100 / 10 / 5", "2"},
      {"-2 * -3", "6"},
      {"--2", "2"},
      {"+-+2", "-2"},
      {"-(-(-1))", "-1"},
      {"1/3*3", "0.999999"},
      {"2/3", "0.666667"},
      {"-2/3", "-0.666667"},
      {"0.0000005", "0.000001"},
      {"0.00000049", "0"},
      {"200 * 15%", "30"},
      {"1000 + 20%", "1000.2"},
      {"(50 + 50)%", "1"},
      {"-0.5", "-0.5"},
      {"0.000001 * 0.5", "0.000001"},
      {"-0.000001 * 0.5", "-0.000001"},
      {"12\u00A0500\u2009000", "12500000"},
      {"5 - 5", "0"},
      {"170141183460469231731687303715884.105727", "170141183460469231731687303715884.105727"},
  };
  for (const auto& [expression, expected] : cases) EXPECT_EQ(exact(expression), expected) << expression;
}

TEST(Calc, ReplyShape) {
  const auto reply = calc({{"expression", "12500 * 85.4594"}});
  ASSERT_TRUE(reply.has_value());
  // value is a JSON number, while exact keeps the decimal as text.
  EXPECT_EQ(reply->dump(), R"({"exact":"1068242.5","expression":"12500 * 85.4594","value":1068242.5})");
  EXPECT_EQ(calc({{"expression", "-1/2"}})->at("value"), -0.5);
}

// Percent is a postfix sign, so "10 % 3" leaves 3 over, and a bracket after a number does not
// multiply. Leftover input is printed piece by piece with spaces between.
TEST(Calc, Errors) {
  // A whole number beyond 128 bits is "Не число"; one that fits but overflows when scaled to
  // millionths is too large. Intermediate steps count as well: 10^20 * 10^7 would fit, but the
  // scaled product 10^26 * 10^13 does not.
  const std::pair<const char*, const char*> cases[] = {
      {"1,234.5", "Непонятный символ «.» в выражении"},
      {".5", "Непонятный символ «.» в выражении"},
      {"5.", "Непонятный символ «.» в выражении"},
      {"2^3", "Непонятный символ «^» в выражении"},
      {"2\t+3", "Непонятный символ «\t» в выражении"},
      {"x", "Непонятный символ «x» в выражении"},
      {"2 – 1", "Непонятный символ «–» в выражении"},
      {"   ", "Пустое выражение"},
      {"", "Пустое выражение"},
      {"2 +", "Выражение обрывается"},
      {"-", "Выражение обрывается"},
      {"(2+3", "Не закрыта скобка"},
      {"2)", "Выражение не разобралось целиком, осталось: «)»"},
      {"50%%", "Выражение не разобралось целиком, осталось: «%»"},
      {"2 (3)", "Выражение не разобралось целиком, осталось: «( 3 )»"},
      {"10 % 3", "Выражение не разобралось целиком, осталось: «3»"},
      {"*2", "Ожидалось число, а не «*»"},
      {"()", "Ожидалось число, а не «)»"},
      {"1/0", "Деление на ноль"},
      {"0/0", "Деление на ноль"},
      {"1/(2-2)", "Деление на ноль"},
      {"170141183460469231731687303715884105728", "Не число: «170141183460469231731687303715884105728»"},
      {"170141183460469231731687303715885", "Слишком большое число: «170141183460469231731687303715885»"},
      {"170141183460469231731687303715884.105728", "Слишком большое число: «170141183460469231731687303715884.105728»"},
      {"100000000000000000000 * 10000000", "Слишком большие числа для точного счёта"},
      {"170141183460469231731687303715884.105727 + 0.000001", "Слишком большие числа для точного счёта"},
      {"-170141183460469231731687303715884.105727 - 0.000002", "Слишком большие числа для точного счёта"},
      {"170141183460469231731687303715884 / 0", "Слишком большие числа для точного счёта"},
  };
  for (const auto& [expression, expected] : cases) EXPECT_EQ(error(expression), expected) << expression;
  EXPECT_EQ(calc(json::object()).error(), "Нужно выражение expression, например «12500 * 85.4594»");
  EXPECT_EQ(calc({{"expression", 5}}).error(), "Нужно выражение expression, например «12500 * 85.4594»");
  EXPECT_EQ(calc(json::array({"1+1"})).error(), "Нужно выражение expression, например «12500 * 85.4594»");
}

// Brackets and signs share one limit of 100 levels.
TEST(Calc, NestingIsBounded) {
  const std::string deep = "Слишком глубокая вложенность скобок или знаков в выражении";
  EXPECT_EQ(exact(std::string(100, '(') + "7" + std::string(100, ')')), "7");
  EXPECT_EQ(error(std::string(101, '(') + "7" + std::string(101, ')')), deep);
  EXPECT_EQ(exact(std::string(100, '-') + "7"), "7");
  EXPECT_EQ(error(std::string(101, '-') + "7"), deep);
  // One minus, its bracket and 99 more make 101 levels.
  EXPECT_EQ(error("-(" + std::string(99, '(') + "1" + std::string(100, ')')), deep);
  // Very long input is refused without exhausting the stack.
  EXPECT_EQ(error(std::string(1'000'000, '(')), deep);
  EXPECT_EQ(error(std::string(1'000'000, '-') + "1"), deep);
  const std::string digits(100'000, '9');
  EXPECT_EQ(error(digits), "Не число: «" + digits + "»");
  // A chain of 100000 additions adds no nesting, so its length must not trip the limit.
  std::string long_sum = "1";
  for (int i = 0; i < 100'000; ++i) long_sum += "+1";
  EXPECT_EQ(exact(long_sum), "100001");
}

}  // namespace
}  // namespace nivora::ru
