// The workspace guard: roots from the guard text, path arguments resolved through links and compared by components.
#include "tools/workspace_guard.hpp"

#include "tools/paths.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;

namespace {

// Decides whether a tool call may go on with the paths in its arguments. check_workspace_guard
// turns the guard text into canonical roots, then passes the path values to path_inside_roots,
// which resolves them with resolve_absolute_path and looks for a root that contains the result. A
// returned string is the refusal; nullopt lets the call go on. The comparison sees only names, so
// both sides are resolved first.
constexpr std::string_view kConfirm = "Действие требует подтверждения пользователя.";

std::expected<fs::path, std::error_code> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return out;
}

// Whole components are compared, so the root /work/app holds /work/app/src but not /work/app2,
// which a plain text prefix would let in.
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
  // Missing names, last one first. For /work/new/a.txt where only /work exists, it holds a.txt,
  // then new, and the reverse walk above rebuilds /work/new/a.txt.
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
    // A ".." after a missing folder cannot be resolved. Kept as text, /work/missing/../../etc
    // would compare as lying inside /work.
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

std::optional<std::string> check_workspace_guard(std::span<const PathArg> paths, const nlohmann::json& args,
                                                 std::string_view guard) {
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
        // An unusable root is skipped; the last such message is reported only when no root is
        // left.
        failure = std::string(line) + ": " + canonical.error().message();
      }
    }
    start = end + 1;
  }
  // An empty guard text ends here too: no roots means refusal, not freedom from limits, even for a
  // tool without path arguments.
  if (roots.empty()) {
    return "Рабочая папка недоступна: " + failure.value_or("корень не передан") + ". " + std::string(kConfirm);
  }
  std::optional<std::string> refusal;
  for (const auto& arg : paths) {
    for_each_path_value(arg, args, [&](const std::string& path) {
      // The first refusal is kept; later values are passed over.
      if (!refusal) refusal = path_inside_roots(path, roots);
    });
    if (refusal) return refusal;
  }
  return std::nullopt;
}

}  // namespace nivora::tools
