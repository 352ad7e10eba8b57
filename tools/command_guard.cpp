// Screens run_command's text for destructive operations on the backup store.
#include "tools/command_guard.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "tools/backup.hpp"
#include "tools/workspace_guard.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;

namespace {

// Refuses a command that both mentions the backup store and names an operation that moves or
// deletes. The command and the store's path are reduced by path_compare_key, so they can be
// compared as plain text. Without a mention, or without a store, the command passes; otherwise the
// fragments are sought anywhere in it, then each word is looked up among the program names.
constexpr std::string_view kFragments[] = {"::delete(", "::move(", "rmtree", "os.remove", "unlink("};
constexpr std::string_view kPrograms[] = {"rm",     "rd",     "ri",       "mv",        "mi",          "del",
                                          "ren",    "rni",    "move",     "rmdir",     "erase",       "shred",
                                          "rename", "unlink", "robocopy", "move-item", "remove-item", "rename-item"};

// Decodes one UTF-8 character at s[i] (already valid: the text went through path_compare_key).
char32_t decode(std::string_view s, std::size_t& i) {
  const base::Utf8Char c = base::utf8_char_at(s, i);
  i += c.length;
  return c.value;
}

bool is_separator(char32_t c) {
  // Quotes and brackets split too, so in sh -c 'rm x' the rm becomes a word of its own.
  static constexpr std::u32string_view kSeparators = U";|&()\"'{}`,";
  return u_isUWhiteSpace(static_cast<UChar32>(c)) || kSeparators.find(c) != std::u32string_view::npos;
}

void add_needles(std::string form, std::vector<std::string>& out) {
  while (!form.empty() && form.back() == '/') form.pop_back();
  auto add = [&](std::string needle) {
    if (!needle.empty() && std::ranges::find(out, needle) == out.end()) out.push_back(std::move(needle));
  };
  // Adds a shorter needle from the last component containing this name: "/home/u/nivora/backups"
  // also gives "nivora/backups", which matches relative spellings.
  if (const auto at = form.rfind("nivora"); at != std::string::npos) {
    const auto slash = form.rfind('/', at);
    add(form.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  add(form);
}

}  // namespace

std::vector<std::string> store_needles(const fs::path& store) {
  std::vector<std::string> out;
  const std::string written = path_compare_key(store.native());
  add_needles(written, out);
  // When links lead to the store, a command may use either the written or the resolved path, so
  // both give needles.
  if (auto resolved = resolve_absolute_path(store.native())) {
    const std::string real = path_compare_key(resolved->native());
    if (real != written) add_needles(real, out);
  }
  return out;
}

std::optional<std::string> guard_store_in_command(std::string_view command) {
  auto store = find_backup_store();
  if (!store) return std::nullopt;
  const std::string text = path_compare_key(command);
  const auto needles = store_needles(store->root);
  if (std::ranges::none_of(needles, [&](const std::string& n) { return text.find(n) != std::string::npos; })) {
    return std::nullopt;
  }
  // Sought in the whole text because "(" is a separator, so "unlink(" could never appear as a
  // word.
  for (auto fragment : kFragments) {
    if (text.find(fragment) != std::string::npos) return backup_store_refusal(*store);
  }
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size()) {
      std::size_t next = i;
      // Only next moves past a separator; i stays on it, which ends the word there.
      if (is_separator(decode(text, next))) break;
      i = next;
    }
    std::string_view word(text.data() + start, i - start);
    if (i < text.size()) decode(text, i);  // skip the separator
    if (word.empty()) continue;
    // Leaves the bare program name: "/usr/bin/rm" becomes "rm" and "robocopy.exe" becomes
    // "robocopy".
    if (const auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    if (word.ends_with(".exe")) word.remove_suffix(4);
    if (std::ranges::find(kPrograms, word) != std::end(kPrograms)) return backup_store_refusal(*store);
  }
  return std::nullopt;
}

}  // namespace nivora::tools
