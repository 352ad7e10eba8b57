// The interface font the pages are told: the installed family fontconfig draws it with, as a CSS value.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/platform/linux/interface_font.hpp"

namespace nivora::platform {
namespace {

std::set<std::string> installed_families() {
  std::set<std::string> families;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, fields);
  for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n)
      families.insert(reinterpret_cast<const char*>(family));
  }
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(fields);
  FcPatternDestroy(pattern);
  return families;
}

TEST(InterfaceFont, NamesTheInstalledFamilyAFontSettingComesTo) {
  const auto families = installed_families();
  ASSERT_FALSE(families.empty()) << "the machine has no font";
  // An installed family is itself; a missing one (the desktop's font not installed) is the family the
  // machine draws it with, and an alias is resolved the same way.
  const std::string present = *families.begin();
  EXPECT_EQ(installed_font_family(present), present);
  for (const std::string missing : {"No Such Family 7f3", "Sans", "system-ui"}) {
    const std::string found = installed_font_family(missing);
    EXPECT_TRUE(families.contains(found)) << missing << " -> " << found;
  }
  EXPECT_EQ(installed_font_family(""), "");
}

TEST(InterfaceFont, ReadsTheFamilyOfAGtkFontSetting) {
  const std::pair<const char*, const char*> cases[] = {
      {"Cantarell 11", "Cantarell"},
      {"Noto Sans, Sans Bold 10", "Noto Sans"},
      {"Noto Sans Bold Italic 10", "Noto Sans"},
      {"12", ""},
      {"", ""},
  };
  for (const auto& [setting, family] : cases) EXPECT_EQ(font_setting_family(setting), family) << setting;
}

TEST(InterfaceFont, TheStyleSheetKeepsAnyNameOneCssString) {
  EXPECT_EQ(interface_font_style_sheet("DejaVu Sans"), ":root { --nivora-interface-font: \"DejaVu Sans\"; }");
  EXPECT_EQ(interface_font_style_sheet("Шрифт"), ":root { --nivora-interface-font: \"Шрифт\"; }");
  // A name cannot end the string or the rule: quotes, backslashes and line breaks become escapes.
  EXPECT_EQ(interface_font_style_sheet("x\"; } body { display: none; } :root { --a: \"\\\n"),
            ":root { --nivora-interface-font: \"x\\22 ; } body { display: none; } :root { --a: \\22 \\5c \\a \"; }");
  EXPECT_EQ(interface_font_style_sheet(""), "");
}

}  // namespace
}  // namespace nivora::platform
