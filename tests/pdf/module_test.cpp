// The executable's loader of the PDF module: a module that is missing or of another form is an error
// value on the PDF commands (the same one on every later command), never a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/pdf_module/pdf_module.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::pdf_module::testing {
namespace {

namespace fs = std::filesystem;

TEST(PdfModuleLoad, RefusesWhatIsNotTheModule) {
  const fs::path fixtures = NIVORA_PDF_MODULE_FIXTURES;
  const struct {
    fs::path path;
    std::string reason;
  } cases[] = {
      {fixtures / "no-such-module.so", "модуль не загружен"},
      {fixtures / "libnivora_pdf_fixture_without_table.so", "нет таблицы входов"},
      {fixtures / "libnivora_pdf_fixture_other_form.so", "другой версии"},
  };
  for (const auto& c : cases) {
    auto loaded = load_module(c.path);
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_NE(loaded.error().find("Инструменты PDF недоступны"), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
  }
}

// This test program has no modules/ folder next to it, as an install that lost the module.
TEST(PdfModuleLoad, PdfCommandsWithoutTheModuleAnswerWithTheError) {
  const tools::Json args = {{"path", "/nonexistent/a.pdf"}};
  for (const char* tool : {"read_pdf", "pdf_pages", "read_pdf"}) {
    const auto reply = tools::library_registry().call(tool, args);
    const std::string error = reply.error.value_or("");
    EXPECT_NE(error.find("Инструменты PDF недоступны"), std::string::npos) << tool << ": " << error;
  }
  auto direct = tools::pdf::poppler_page_texts("/nonexistent/a.pdf");
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().find("модуль не загружен"), std::string::npos) << direct.error();
}

}  // namespace
}  // namespace nivora::pdf_module::testing
