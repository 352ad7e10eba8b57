// The workspace guard: roots from the guard text, path arguments resolved through links and compared by components.
#include "tools/workspace_guard.hpp"

#include "tools/paths.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfirm = "Действие требует подтверждения пользователя.";

std::expected<fs::path, std::error_code> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return out;
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::expected<fs::path, std::string> resolve_absolute_path(std::string_view text) {
  const fs::path path{std::string(text)};
  if (!path.is_absolute()) return std::unexpected("Ожидался абсолютный путь, получен " + std::string(text));
  fs::path current = path;
  std::vector<fs::path> tail;
  for (;;) {
    if (auto canonical = canonical_of(current)) {
      fs::path out = *canonical;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out;
    }
    // Trailing separators leave an empty final name: step over them to the real last name.
    while (current.has_relative_path() && current.filename().empty()) current = current.parent_path();
    const fs::path name = current.filename();
    if (name.empty() || name == ".." || !current.has_relative_path()) {
      return std::unexpected("Не удалось разрешить путь " + std::string(text));
    }
    tail.push_back(name);
    current = current.parent_path();
  }
}

std::optional<std::string> path_inside_roots(std::string_view path, const std::vector<fs::path>& roots) {
  auto resolved = resolve_absolute_path(path);
  if (!resolved) return resolved.error();
  for (const auto& root : roots) {
    if (starts_with_components(*resolved, root)) return std::nullopt;
  }
  std::string listed;
  for (const auto& root : roots) {
    if (!listed.empty()) listed += ", ";
    listed += path_text(root);
  }
  return "Путь " + std::string(path) + " указывает за пределы папок, где можно действовать без вопроса (" + listed +
         "; настоящий путь — " + path_text(*resolved) + "). " + std::string(kConfirm);
}

std::optional<std::string> check_workspace_guard(const nlohmann::json& args, std::string_view guard) {
  std::vector<fs::path> roots;
  std::optional<std::string> failure;
  std::size_t start = 0;
  while (start <= guard.size()) {
    auto end = guard.find('\n', start);
    if (end == std::string_view::npos) end = guard.size();
    std::string_view line = guard.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      if (auto canonical = canonical_of(fs::path(std::string(line)))) {
        roots.push_back(*canonical);
      } else {
        failure = std::string(line) + ": " + canonical.error().message();
      }
    }
    start = end + 1;
  }
  if (roots.empty()) {
    return "Рабочая папка недоступна: " + failure.value_or("корень не передан") + ". " + std::string(kConfirm);
  }
  if (!args.is_object()) return std::nullopt;
  for (const char* key : {"path", "from", "to", "destination", "output", "cwd"}) {
    if (auto it = args.find(key); it != args.end() && it->is_string()) {
      if (auto refusal = path_inside_roots(it->get_ref<const std::string&>(), roots)) return refusal;
    }
  }
  // A Markdown file that a Word tool reads (its own `source`, or that of an edit operation) is read like any path.
  if (auto it = args.find("source"); it != args.end() && it->is_string()) {
    if (auto refusal = path_inside_roots(it->get_ref<const std::string&>(), roots)) return refusal;
  }
  if (auto ops = args.find("operations"); ops != args.end() && ops->is_array()) {
    for (const auto& op : *ops) {
      if (!op.is_object()) continue;
      if (auto it = op.find("source"); it != op.end() && it->is_string()) {
        if (auto refusal = path_inside_roots(it->get_ref<const std::string&>(), roots)) return refusal;
      }
    }
  }
  for (const char* key : {"paths", "attachments"}) {
    if (auto it = args.find(key); it != args.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (!item.is_string()) continue;
        if (auto refusal = path_inside_roots(item.get_ref<const std::string&>(), roots)) return refusal;
      }
    }
  }
  return std::nullopt;
}

}  // namespace nivora::tools
