// The in-app browser's initialization script, built from the library at each view's creation.
#include "src/browser/page_script.hpp"

namespace nivora::browser {

namespace {
// With the trailing space it marks a published function at the start of a line; the shorter form
// below is what gets replaced throughout the text.
constexpr std::string_view kExport = "export function ";
constexpr std::string_view kExportWord = "export function";
}  // namespace

std::vector<std::string> page_script_function_names(std::string_view source) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= source.size()) {
    std::size_t end = source.find('\n', start);
    // A last line without a newline ends at the end of the text, which also stops the loop.
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(start, end - start);
    // Drops the carriage return of a CRLF line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kExport)) {
      std::string_view rest = line.substr(kExport.size());
      // Without a "(" the whole rest of the line is kept.
      rest = rest.substr(0, rest.find('('));
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
      names.emplace_back(rest);
    }
    if (end == source.size()) break;
    start = end + 1;
  }
  return names;
}

// "export function a() {}" becomes "function a() {}" followed by "window.__ra = { a };". The
// replacement works at any position, while names are gathered from line starts only.
std::string page_script_init_script(std::string_view source) {
  std::string script;
  script.reserve(source.size() + 256);
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = source.find(kExportWord, at);
    if (found == std::string_view::npos) {
      script.append(source.substr(at));
      break;
    }
    script.append(source.substr(at, found - at));
    script.append("function");
    at = found + kExportWord.size();
  }
  // The names are shorthand properties, so each must be a function defined in the script above.
  // With no names the object is empty.
  script += "\nwindow.__ra = { ";
  const auto names = page_script_function_names(source);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) script += ", ";
    script += names[i];
  }
  script += " };\n";
  return script;
}

}  // namespace nivora::browser
