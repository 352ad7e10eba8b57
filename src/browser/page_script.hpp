// The page-script library as the program embeds it, and the script the in-app browser injects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nivora::browser {

// The library's text as it is kept with the sources (embedded at build time).
[[nodiscard]] std::string_view page_script_source();

// The names of the functions the library publishes: every line that starts with "export function "
// names one (the rest of the line up to its first "("), in file order.
[[nodiscard]] std::vector<std::string> page_script_function_names(std::string_view source);

// The classic script for a page: the library with "export function" turned into "function", then
// `window.__ra = { <names> };`.
[[nodiscard]] std::string page_script_init_script(std::string_view source);

}  // namespace nivora::browser
