/*
 * Turns the desktop's font setting into a style sheet for the pages in steps that can be chained:
 * Pango parses the setting and its first family is cut out, fontconfig resolves that to an
 * installed family, and the result becomes a CSS custom property. Each step answers an empty input
 * with an empty string, so a failure early in the chain ends in no style sheet.
 */
#include "src/platform/linux/interface_font.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pango-font.h>

#include <cstdio>
#include <memory>

namespace nivora::platform {

namespace {

struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

}  // namespace

void load_font_configuration() {
  FcInit();
}

std::string installed_font_family(std::string_view family) {
  if (family.empty()) return {};
  const Pattern pattern{FcPatternCreate()};
  if (!pattern) return {};
  const std::string name{family};
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  // Both substitutions must precede the match: they add the configured aliases and the default
  // properties that FcFontMatch compares by.
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  const Pattern match{FcFontMatch(nullptr, pattern.get(), &result)};
  FcChar8* found = nullptr;
  if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &found) != FcResultMatch || found == nullptr) return {};
  // The name belongs to `match`, so it is copied into the result before the pattern is destroyed.
  return reinterpret_cast<const char*>(found);
}

std::string font_setting_family(std::string_view setting) {
  const std::string text{setting};
  PangoFontDescription* description = pango_font_description_from_string(text.c_str());
  if (description == nullptr) return {};
  const char* families = pango_font_description_get_family(description);
  std::string family = families == nullptr ? "" : families;
  pango_font_description_free(description);
  // "Noto Sans,Sans" is cut to "Noto Sans"; without a comma, find gives npos and the whole text
  // stays.
  family = family.substr(0, family.find(','));
  const auto first = family.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return family.substr(first, family.find_last_not_of(' ') - first + 1);
}

std::string interface_font_style_sheet(std::string_view family) {
  if (family.empty()) return {};
  // A CSS string: quotes, backslashes and control characters as escapes, so that the name stays one value.
  std::string quoted = "\"";
  for (const char c : family) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f) {
      char escape[8];
      // The space ends the hex escape, or a following hex digit would join it: a quote before "A"
      // becomes \22 A.
      std::snprintf(escape, sizeof escape, "\\%x ", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return ":root { --nivora-interface-font: " + quoted + "; }";
}

}  // namespace nivora::platform
