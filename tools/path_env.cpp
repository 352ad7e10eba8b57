// The PATH a child process gets, rebuilt from its sources at every start.
#include "tools/path_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nivora::tools {

namespace fs = std::filesystem;

namespace {

bool same_folder(std::string_view a, std::string_view b) {
  return fs::path(std::string(a)).lexically_normal() == fs::path(std::string(b)).lexically_normal() ||
         fs::path(std::string(a)).lexically_normal() / "" == fs::path(std::string(b)).lexically_normal() / "";
}

void append_parts(std::string_view value, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view part = value.substr(start, end - start);
    if (!part.empty() && std::ranges::none_of(out, [&](const std::string& have) { return same_folder(have, part); })) {
      out.emplace_back(part);
    }
    start = end + 1;
  }
}

std::optional<std::string> etc_environment_path() {
  std::ifstream in("/etc/environment");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v = line;
    if (v.starts_with("export ")) v.remove_prefix(7);
    if (!v.starts_with("PATH=")) continue;
    v.remove_prefix(5);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

PathSources system_path_sources() {
  PathSources s;
  if (const char* p = std::getenv("PATH")) s.process = p;
  s.machine = etc_environment_path();
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    s.links_folder = (fs::path(home) / ".local" / "bin").string();
  }
  return s;
}

std::string expand_env_refs(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    if (open == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out += text.substr(open);
      break;
    }
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    out += value != nullptr ? std::string(value) : "%" + name + "%";
    i = close + 1;
  }
  return out;
}

std::vector<std::string> path_directory_list(const PathSources& sources) {
  std::vector<std::string> out;
  if (sources.process) append_parts(*sources.process, out);
  if (sources.machine) append_parts(expand_env_refs(*sources.machine), out);
  if (sources.user) append_parts(expand_env_refs(*sources.user), out);
  return out;
}

std::optional<std::string> path_value_for_children(const PathSources& sources) {
  auto list = path_directory_list(sources);
  if (sources.links_folder &&
      std::ranges::none_of(list, [&](const std::string& have) { return same_folder(have, *sources.links_folder); })) {
    list.push_back(*sources.links_folder);
  }
  std::string joined;
  for (const auto& entry : list) {
    if (entry.find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

}  // namespace nivora::tools
