// Tests of the tool argument readers and the working-copy name helper.
#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>

#include "tools/args.hpp"

namespace nivora::tools {
namespace {

using json = nlohmann::json;

// Whitespace counts only when deciding whether the text is empty. A value with other characters
// comes back with its spaces, including the no-break space U+00A0, still in place.
TEST(RequiredStrArg, ReturnsTheTextUntrimmed) {
  EXPECT_EQ(required_str_arg({{"path", " a "}}, "path").value(), " a ");
  EXPECT_EQ(required_str_arg({{"path", "\u00A0x"}}, "path").value(), "\u00A0x");
}

TEST(RequiredStrArg, Errors) {
  // Each pair holds the arguments and the tail of the expected message. In nlohmann::json a braced
  // list whose items are all pairs starting with a string becomes an object, so {{"b", 1}, {"a",
  // 2}} is an object, while {1, 2, 3} is an array. Keys are reported sorted, hence {a, b}. A key
  // in another letter case, or arguments that are not an object at all, count as nothing passed.
  const std::pair<json, const char*> cases[] = {
      {json::object(), "ничего"},
      {{{"path", nullptr}}, "null"},
      {{{"path", true}}, "логическое true"},
      {{{"path", false}}, "логическое false"},
      {{{"path", 10}}, "число 10"},
      {{{"path", -2.5}}, "число -2.5"},
      {{{"path", ""}}, "пустая строка"},
      {{{"path", "\t\n"}}, "пустая строка"},
      {{{"path", "\u00A0\u3000"}}, "пустая строка"},
      {{{"path", {1, 2, 3}}}, "массив из 3 элементов"},
      {{{"path", json::array()}}, "массив из 0 элементов"},
      {{{"path", json::object()}}, "объект с ключами {}"},
      {{{"path", {{"b", 1}, {"a", 2}}}}, "объект с ключами {a, b}"},
      {{{"Path", "x"}}, "ничего"},
      {json::array({"x"}), "ничего"},
      {json("path"), "ничего"},
  };
  for (const auto& [args, description] : cases) {
    EXPECT_EQ(required_str_arg(args, "path").error(),
              std::string("Нужен строковый аргумент path, пришло: ") + description)
        << args.dump();
  }
}

TEST(RequiredNumArg, AcceptsEveryNumberForm) {
  EXPECT_EQ(required_num_arg({{"x", 3}}, "x").value(), 3.0);
  EXPECT_EQ(required_num_arg({{"x", -3}}, "x").value(), -3.0);
  EXPECT_EQ(required_num_arg({{"x", 3.5}}, "x").value(), 3.5);
  EXPECT_EQ(required_num_arg(json::parse(R"({"x":1e3})"), "x").value(), 1000.0);
  // UINT64_MAX has no exact double. Both the converted value and the literal round to 2^64, so the
  // comparison still holds.
  EXPECT_EQ(required_num_arg({{"x", UINT64_MAX}}, "x").value(), 18446744073709551615.0);
}

TEST(RequiredNumArg, Errors) {
  // The object has five keys, but the message names only the first four in sorted order, so e is
  // left out. Text is not converted, even when it spells a number: "10" is reported as a string.
  const std::pair<json, const char*> cases[] = {
      {{{"x", true}}, "логическое true"},
      {{{"x", nullptr}}, "null"},
      {{{"x", {1, 2}}}, "массив из 2 элементов"},
      {{{"x", {{"b", 1}, {"a", 1}, {"e", 1}, {"d", 1}, {"c", 1}}}}, "объект с ключами {a, b, c, d}"},
      {{{"x", "10"}}, "строка"},
      {{{"x", " "}}, "пустая строка"},
      {json::array({1}), "ничего"},
  };
  for (const auto& [args, description] : cases) {
    EXPECT_EQ(required_num_arg(args, "x").error(), std::string("Нужен числовой аргумент x, пришло: ") + description)
        << args.dump();
  }
}

// The name helper looks at which files exist, so each test gets its own empty folder and creates
// just the files it needs.
class WorkingCopyPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("nivora-args-test-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left; a stray file would shift
    // the expected numbers.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the file is on disk when touch
  // returns.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::string copy_of(const std::string& name) { return working_copy_path(dir_ / name).filename().string(); }

  std::filesystem::path dir_;
};

TEST_F(WorkingCopyPath, Names) {
  EXPECT_EQ(copy_of("Отчёт.docx"), "Отчёт (НИВОРА).docx");
  EXPECT_EQ(working_copy_path(dir_ / "Отчёт.docx").parent_path(), dir_);
  EXPECT_EQ(copy_of("Заметки"), "Заметки (НИВОРА)");
  EXPECT_EQ(copy_of(".bashrc"), ".bashrc (НИВОРА)");
  EXPECT_EQ(copy_of("a.tar.gz"), "a.tar (НИВОРА).gz");
  // A mark without a number counts as the first copy, so the next one is 2.
  EXPECT_EQ(copy_of("Отчёт (НИВОРА).docx"), "Отчёт (НИВОРА 2).docx");
  EXPECT_EQ(copy_of("Отчёт (НИВОРА 7).xlsx"), "Отчёт (НИВОРА 8).xlsx");
  EXPECT_EQ(copy_of("Отчёт (НИВОРА +7).xlsx"), "Отчёт (НИВОРА 8).xlsx");
  EXPECT_EQ(copy_of("Итог (НИВОРА) (НИВОРА 3).docx"), "Итог (НИВОРА) (НИВОРА 4).docx");
  // This and the next two names end in something that does not read as a number: a letter,
  // nothing, and 2^32, one past the 32-bit unsigned range. Such a tail is kept as ordinary text
  // and a fresh mark is added after it.
  EXPECT_EQ(copy_of("Итог (НИВОРА x).docx"), "Итог (НИВОРА x) (НИВОРА).docx");
  EXPECT_EQ(copy_of("Итог (НИВОРА ).docx"), "Итог (НИВОРА ) (НИВОРА).docx");
  EXPECT_EQ(copy_of("Итог (НИВОРА 4294967296).docx"), "Итог (НИВОРА 4294967296) (НИВОРА).docx");
  EXPECT_EQ(working_copy_path("Отчёт.docx"), std::filesystem::path("Отчёт (НИВОРА).docx"));
}

TEST_F(WorkingCopyPath, SkipsExistingCandidates) {
  touch("Отчёт (НИВОРА).docx");
  EXPECT_EQ(copy_of("Отчёт.docx"), "Отчёт (НИВОРА 2).docx");
  touch("Отчёт (НИВОРА 2).docx");
  EXPECT_EQ(copy_of("Отчёт.docx"), "Отчёт (НИВОРА 3).docx");
  // Counting goes on from the number in the name: 7 leads to 8, which is taken, so 9 is chosen.
  touch("Отчёт (НИВОРА 8).xlsx");
  EXPECT_EQ(copy_of("Отчёт (НИВОРА 7).xlsx"), "Отчёт (НИВОРА 9).xlsx");
}

TEST_F(WorkingCopyPath, FallsBackToSecondsWhenAllNumbersAreTaken) {
  touch("a (НИВОРА).txt");
  for (int k = 2; k <= 99; ++k) touch("a (НИВОРА " + std::to_string(k) + ").txt");
  const std::string name = copy_of("a.txt");
  ASSERT_TRUE(name.starts_with("a (НИВОРА ")) << name;
  // Sizes are in bytes, and Cyrillic letters take two each in UTF-8, so the prefix is measured
  // rather than counted by hand. The 5 is the length of ").txt".
  const std::string number =
      name.substr(std::string("a (НИВОРА ").size(), name.size() - std::string("a (НИВОРА ").size() - 5);
  EXPECT_GT(std::stoll(number), 1'700'000'000) << name;
  EXPECT_TRUE(name.ends_with(").txt"));
}

}  // namespace
}  // namespace nivora::tools
