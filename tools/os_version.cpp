// The operating system's version from os-release and the kernel.
#include "tools/os_version.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace nivora::tools {
namespace {

// Builds a one-line system description from os-release and the kernel's release. os_version_string
// does the reading and hands plain text to os_version_from, which looks up keys through field and
// unquote and joins what it finds. A failed read turns into an empty string, which the joining
// step treats as a missing part.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A shell-style value of os-release: unquoted, or in single or double quotes (with backslash
// escapes in double quotes).
std::string unquote(std::string_view value) {
  value = trim(value);
  // The length test keeps a lone quote character from counting as both opening and closing quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    if (quote == '\'') return std::string(value);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Drops the backslash and takes the next character literally; a backslash at the very end
      // has nothing to escape and is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::string(value);
}

// The last non-empty assignment wins, and an empty one does not erase an earlier value.
std::optional<std::string> field(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    // The key must start the line and be followed directly by "=", so NAME matches neither
    // PRETTY_NAME= nor a longer key such as NAME_X=.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      std::string value = unquote(line.substr(key.size() + 1));
      if (!value.empty()) found = std::move(value);
    }
    start = end + 1;
  }
  return found;
}

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string os_version_from(std::string_view os_release, std::string_view kernel_release) {
  std::string name;
  if (auto pretty = field(os_release, "PRETTY_NAME")) {
    name = *pretty;
  } else {
    const auto base = field(os_release, "NAME");
    const auto version = field(os_release, "VERSION_ID");
    if (base) name = *base;
    // NAME=Foo and VERSION_ID=12 give "Foo 12"; without a NAME the version stands alone, with no
    // leading space.
    if (version) name += (name.empty() ? "" : " ") + *version;
  }
  const std::string kernel(trim(kernel_release));
  if (name.empty() && kernel.empty()) return "unknown";
  if (kernel.empty()) return name;
  if (name.empty()) return "Linux " + kernel;
  return name + " (" + kernel + ")";
}

std::string os_version_string() {
  std::string release = read_text("/etc/os-release");
  // Falls back when the first file is missing, and also when it is empty.
  if (release.empty()) release = read_text("/usr/lib/os-release");
  struct utsname uts {};
  const std::string kernel = ::uname(&uts) == 0 ? std::string(uts.release) : std::string();
  return os_version_from(release, kernel);
}

}  // namespace nivora::tools
