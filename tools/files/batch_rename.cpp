// batch_rename: a plan of new names (find-and-replace or a template) that is shown first and applied on request.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/backup.hpp"
#include "tools/files/common.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/files/walk.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::files {
namespace {

namespace fs = std::filesystem;

// Builds a list of source and target paths for files found under a folder and carries it out with
// renameat2 only when apply is true. The walk gathers paths, a sort fixes their order, and each
// path then gets a candidate name from expand_template or replace_in_name. Candidates that fail a
// check go to skipped with a reason; the rest enter the plan. Renaming starts once the whole plan
// exists, so the checks see the folder as it was before the first rename.
constexpr std::size_t kMaxFiles = 2000;
constexpr std::size_t kMaxCounterWidth = 65535;

struct NameParts {
  std::string original, name, ext, parent, date;
};

NameParts name_parts(const std::string& path) {
  NameParts p;
  p.original = last_component(path);
  // The last dot splits the name, so "a.tar.gz" gives "a.tar" and "gz". A dot in first place
  // splits nothing: ".bashrc" is all name, with an empty ext.
  const auto dot = p.original.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    p.name = p.original;
  } else {
    p.name = p.original.substr(0, dot);
    p.ext = p.original.substr(dot + 1);
  }
  p.parent = last_component(fs::path(path).parent_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    const std::time_t t = st.st_mtim.tv_sec;
    std::tm local{};
    char text[16];
    if (localtime_r(&t, &local) != nullptr && std::strftime(text, sizeof text, "%Y-%m-%d", &local) != 0) p.date = text;
  }
  return p;
}

// The counter's padding width of an `{n:...}` spec: digits with an optional "+", else none.
std::optional<std::size_t> counter_width(std::string_view spec) {
  if (spec.starts_with('+')) spec.remove_prefix(1);
  if (spec.empty() || spec.size() > 19) return std::nullopt;
  std::size_t width = 0;
  for (const char c : spec) {
    if (c < '0' || c > '9') return std::nullopt;
    width = width * 10 + static_cast<std::size_t>(c - '0');
  }
  return width;
}

// Copies literal text and swaps placeholders in one pass from left to right. Inserted values are
// not scanned again, so a file name that itself contains `{n}` stays as it is.
std::string expand_template(std::string_view tmpl, const NameParts& p, std::uint64_t counter) {
  std::string out;
  std::size_t at = 0;
  while (at < tmpl.size()) {
    const auto open = tmpl.find('{', at);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(at));
      break;
    }
    out.append(tmpl.substr(at, open - at));
    const auto close = tmpl.find('}', open);
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(open));
      break;
    }
    const std::string_view inside = tmpl.substr(open + 1, close - open - 1);
    const auto colon = inside.find(':');
    const std::string_view key = inside.substr(0, colon);
    const std::string_view spec = colon == std::string_view::npos ? std::string_view() : inside.substr(colon + 1);
    if (key == "n") {
      std::string digits = std::to_string(counter);
      // A missing or malformed width counts as 0, which means no padding. Width 3 turns 7 into
      // "007" and leaves 1234 alone.
      const std::size_t width = counter_width(spec).value_or(0);
      if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
      out.append(digits);
    } else if (key == "name") {
      out.append(p.name);
    } else if (key == "ext") {
      out.append(p.ext);
    } else if (key == "original") {
      out.append(p.original);
    } else if (key == "parent") {
      out.append(p.parent);
    } else if (key == "date") {
      out.append(p.date);
    } else {
      out.append(tmpl.substr(open, close - open + 1));
    }
    at = close + 1;
  }
  // A template with neither `{ext}` nor a dot keeps the file's extension: "photo_{n:3}" on a jpg
  // with counter 1 gives "photo_001.jpg".
  if (tmpl.find("{ext}") == std::string_view::npos && tmpl.find('.') == std::string_view::npos && !p.ext.empty()) {
    out += "." + p.ext;
  }
  return out;
}

// True when some `{n:W}` of the template asks for a width that cannot be honoured.
bool counter_too_wide(std::string_view tmpl) {
  // Placeholders are found by the same brace scan as in expand_template, so both must change
  // together; otherwise a huge width could reach the zero padding there.
  std::size_t at = 0;
  while ((at = tmpl.find('{', at)) != std::string_view::npos) {
    const auto close = tmpl.find('}', at);
    if (close == std::string_view::npos) break;
    const std::string_view inside = tmpl.substr(at + 1, close - at - 1);
    if (inside.starts_with("n:")) {
      std::string_view spec = inside.substr(2);
      if (spec.starts_with('+')) spec.remove_prefix(1);
      const bool digits =
          !spec.empty() && std::all_of(spec.begin(), spec.end(), [](char c) { return c >= '0' && c <= '9'; });
      // The length test runs first, so std::stoul sees five digits at most and cannot overflow.
      // Leading zeros count too: "00007" passes, "000007" is too wide.
      if (digits && (spec.size() > 5 || std::stoul(std::string(spec)) > kMaxCounterWidth)) return true;
    }
    at = close + 1;
  }
  return false;
}

// Replaces matches from left to right without overlap: "aaa" with "aa" to "b" gives "ba". In the
// case-sensitive branch an empty find would match at position 0 forever, so the caller must rule
// it out, as batch_rename does by resetting it.
std::string replace_in_name(const std::string& name, const std::string& find, const std::string& replace,
                            bool ignore_case) {
  if (!ignore_case) {
    std::string out;
    std::size_t at = 0;
    for (auto hit = name.find(find); hit != std::string::npos; hit = name.find(find, at)) {
      out.append(name, at, hit - at);
      out.append(replace);
      at = hit + find.size();
    }
    out.append(name, at);
    return out;
  }
  const std::u32string original = base::utf8_decode(name);
  const std::u32string low = lower_each_char(original);
  // Matches are located in the lowered text but cut from the original, so both need the same
  // length. If they differ, the search falls back to exact case.
  if (low.size() != original.size()) return replace_in_name(name, find, replace, false);
  const std::u32string needle = lower_each_char(base::utf8_decode(find));
  if (needle.empty()) return name;
  std::string out;
  std::size_t at = 0;
  for (auto hit = low.find(needle); hit != std::u32string::npos; hit = low.find(needle, at)) {
    out += base::utf8_encode(std::u32string_view(original).substr(at, hit - at));
    out += replace;
    at = hit + needle.size();
  }
  out += base::utf8_encode(std::u32string_view(original).substr(at));
  return out;
}

// Linux file names may hold bytes that are not UTF-8, hence the lossy conversion for JSON. The
// "to" value is a bare name when the name itself was refused, and a full path once a target was
// built.
Json skipped_row(const std::string& from, const std::string& to, const std::string& reason) {
  Json row;
  row["from"] = base::lossy_utf8(from);
  row["to"] = base::lossy_utf8(to);
  row["reason"] = reason;
  return row;
}

}  // namespace

ToolResult batch_rename(const Json& args) {
  auto path = required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  struct stat root_st {};
  if (::stat(path->c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
    return std::unexpected("Каталог не найден: " + path_text(*path));
  }
  auto find = optional_string_arg(args, "find");
  if (find && find->empty()) find.reset();
  const std::string replace = optional_string_arg(args, "replace").value_or("");
  auto tmpl = optional_string_arg(args, "template");
  if (tmpl && base::trim_unicode_space(*tmpl).empty()) tmpl.reset();
  if (!find && !tmpl)
    return std::unexpected(std::string("Нужен find (что заменить в имени) или template (шаблон нового имени)"));
  const bool ignore_case = optional_bool_arg(args, "ignore_case").value_or(true);
  const bool recursive = optional_bool_arg(args, "recursive").value_or(false);
  if (auto allowed = recursive ? guard_store_on_move(*path) : guard_store_on_create(*path); !allowed) {
    return std::unexpected(allowed.error());
  }
  const bool apply = optional_bool_arg(args, "apply").value_or(false);
  const std::uint64_t start = optional_count_arg(args, "start").value_or(1);
  std::optional<std::vector<std::string>> extensions;
  if (args.contains("extensions") && args["extensions"].is_array())
    extensions = read_extensions_arg(args["extensions"]);
  if (tmpl && counter_too_wide(*tmpl)) {
    return std::unexpected(std::string("Ширина счётчика {n:…} в шаблоне больше 65535 — укажите меньшую"));
  }

  std::vector<std::string> files;
  std::string root = path->native();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  // Paths are only collected here; nothing is renamed during the walk, so new names cannot turn up
  // in it as further entries.
  walk_tree(root, WalkOptions{recursive ? -1 : 1}, [&](const WalkEntry& entry) {
    if (entry.type == EntryType::directory) return prune_heavy_dir(entry) ? WalkStep::skip_subtree : WalkStep::next;
    if (entry.type != EntryType::file) return WalkStep::next;
    // No list means no filter, but a list that came out empty matches nothing. Both sides are
    // already lowercased, so plain equality is enough.
    if (extensions) {
      const std::string ext = file_extension(entry.name);
      if (ext.empty() || std::find(extensions->begin(), extensions->end(), ext) == extensions->end())
        return WalkStep::next;
    }
    files.push_back(entry.path);
    return WalkStep::next;
  });
  if (files.size() > kMaxFiles) {
    return std::unexpected(std::string("В папке больше 2000 файлов — сузьте выбор расширениями или подпапкой"));
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  for (auto& file : files) keyed.emplace_back(base::lower_text(base::lossy_utf8(file)), std::move(file));
  // The counter is handed out in this order, which ignores case; paths with equal keys keep the
  // order of the walk.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::set<std::string> claimed;
  std::vector<std::pair<std::string, std::string>> plan;
  Json skipped = Json::array();
  std::uint64_t unchanged = 0;
  std::uint64_t counter = start;
  for (const auto& [key, source] : keyed) {
    const NameParts parts = name_parts(source);
    std::string new_name;
    if (tmpl) {
      new_name = expand_template(*tmpl, parts, counter);
      // The counter moves on even if the file is then skipped or unchanged: from start 1, when the
      // second file is refused, the third still gets 3.
      ++counter;
    } else {
      new_name = replace_in_name(parts.original, *find, replace, ignore_case);
    }
    if (new_name == parts.original) {
      ++unchanged;
      continue;
    }
    const std::string trimmed(base::trim_unicode_space(new_name));
    if (trimmed.empty() || trimmed == "." || trimmed == "..") {
      skipped.push_back(skipped_row(source, new_name, "пустое имя"));
      continue;
    }
    // A slash would move the file to another folder; the other characters are forbidden in Windows
    // file names.
    if (trimmed.find_first_of("/\\*:?\"<>|") != std::string::npos) {
      skipped.push_back(skipped_row(source, new_name, "недопустимые символы в имени"));
      continue;
    }
    if (trimmed.ends_with('.') || trimmed.ends_with(' ')) {
      skipped.push_back(skipped_row(source, new_name, "имя не может заканчиваться точкой или пробелом"));
      continue;
    }
    const std::string target = (fs::path(source).parent_path() / trimmed).string();
    // Lowercased keys make targets that differ only in case collide: once "a.txt" is claimed,
    // "A.txt" in the same folder is skipped.
    const std::string target_key = base::lower_text(base::lossy_utf8(target));
    if (claimed.contains(target_key)) {
      skipped.push_back(skipped_row(source, target, "такое имя уже получает другой файл в этом же плане"));
      continue;
    }
    struct stat st {};
    // lstat does not follow links, so even a dangling symlink occupies the name. A name that an
    // earlier plan entry will free still counts as taken, since nothing has been renamed yet.
    if (::lstat(target.c_str(), &st) == 0 && !same_file(source, target)) {
      skipped.push_back(skipped_row(source, target, "файл с таким именем уже есть — ничего не перезаписываю"));
      continue;
    }
    claimed.insert(target_key);
    plan.emplace_back(source, target);
  }

  Json planned = Json::array();
  Json renamed = Json::array();
  for (const auto& [from, to] : plan) {
    Json row;
    row["from"] = base::lossy_utf8(from);
    row["to"] = base::lossy_utf8(to);
    planned.push_back(row);
    if (!apply) continue;
    // Never replaces: another program may have put a file at the target since the plan was made.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      renamed.push_back(std::move(row));
    } else {
      // A failure neither stops the loop nor undoes earlier renames, so renamed may end up shorter
      // than planned.
      skipped.push_back(skipped_row(from, to, errno_text(errno)));
    }
  }
  Json reply;
  reply["root"] = path_text(*path);
  reply["applied"] = apply;
  // Both counts are read before their arrays are moved into the reply, because a moved-from array
  // no longer holds the rows.
  reply["planned_count"] = planned.size();
  reply["planned"] = std::move(planned);
  reply["renamed_count"] = renamed.size();
  reply["renamed"] = std::move(renamed);
  reply["skipped"] = std::move(skipped);
  reply["unchanged"] = unchanged;
  reply["note"] = apply ? "Переименование выполнено; вернуть имена можно тем же инструментом с обратной заменой"
                        : "Это план: покажите его пользователю и повторите вызов с apply=true после подтверждения";
  return reply;
}

}  // namespace nivora::tools::files
