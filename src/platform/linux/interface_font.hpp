// The desktop's interface font for the app's pages, named by the family fontconfig draws it with.
//
// The pages draw in the desktop's interface font ("system-ui"). WebKit looks that name up again for
// every size and weight the first screen uses, and where the configured family is not installed each
// lookup is a fallback search over every font of the machine. Named by the installed family it comes
// to, the same font is found at once.
#pragma once

#include <string>
#include <string_view>

namespace nivora::platform {

// Loads fontconfig's configuration of the machine (its files and caches: about 9 ms here), which the
// first font match of the process would load otherwise: the shell runs it beside its own start.
void load_font_configuration();

// The installed family fontconfig draws `family` with: the family itself when it is installed, else the
// one it falls back to. Empty when the machine has no font at all.
std::string installed_font_family(std::string_view family);

// The first family of a GTK font setting ("Cantarell 11", "Noto Sans, Sans Bold 10").
std::string font_setting_family(std::string_view setting);

// The pages' user style sheet naming `family` as their interface font (the custom property
// `--nivora-interface-font`); empty for an empty family, so that the pages keep "system-ui".
std::string interface_font_style_sheet(std::string_view family);

}  // namespace nivora::platform
