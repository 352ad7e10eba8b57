/*
 * Judges a shell command line before it runs and edits parts of it that would wait for a key.
 * screen_command has the line parsed into simple commands, reduces each to a lower-cased program
 * name with its arguments, and asks Rules whether it would wipe the root, the home folder or a
 * disk. Path operands go through is_root_or_home_target, which resolves them as text and does not
 * look at the disk. The remaining functions work on the raw text: they cut a trailing pager or
 * pause, find the script inside a PowerShell line, and name a call that waits for input. They
 * share no state; the context passed in carries the home, the working folder and the environment
 * lookup.
 */
#include "tools/system/screening.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/text.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {

namespace {

// Accepts both slash kinds: "/bin/rm" and "c:\bin\rm" both give "rm".
std::string_view program_name(std::string_view word) {
  const auto slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// `from` must not be empty, or the scan would not advance. Inserted text is not scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find(from, start)) != std::string_view::npos; start = pos + from.size()) {
    out.append(text.substr(start, pos - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

// The path with "." and empty segments gone and ".." taken back lexically ("/.." is "/").
std::string normal_path(std::string_view path) {
  // The kept segments are views into `path`. "/home//u/./x/.." keeps home, u and x, then drops x,
  // giving "/home/u". The result starts with "/" even for a relative input.
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const std::string_view segment =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// A last segment that names every entry of its folder ("*", ".*", "*.*", ".[!.]*"): the folder's
// contents, which is the folder for a wipe.
bool matches_every_entry(std::string_view segment) {
  if (segment.empty()) return false;
  // At least one star is required, so "..", "." and "?" do not count as the whole contents.
  if (std::ranges::all_of(segment, [](char c) { return c == '*' || c == '.' || c == '?'; })) {
    return segment.find('*') != std::string_view::npos;
  }
  return segment == ".[!.]*" || segment == "..?*" || segment == "[!.]*" || segment == "{.,}*" || segment == "{,.}*";
}

bool has_glob(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

// One glob segment against one name ('*', '?', '[…]' classes with '!' or '^').
bool glob_segment(std::string_view pattern, std::string_view name) {
  // Matches greedily with one point of return: `star` is the last '*' seen and `resume` the name
  // position it has swallowed up to. For "*me" against "home", the mismatches at 'h' and 'o' each
  // let the star take one more character, then "me" matches.
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '[') {
      // The search starts two characters on, so a ']' directly after '[' belongs to the set
      // instead of closing it.
      const auto close = pattern.find(']', p + 2);
      if (close != std::string_view::npos) {
        std::string_view set = pattern.substr(p + 1, close - p - 1);
        const bool negate = !set.empty() && (set[0] == '!' || set[0] == '^');
        if (negate) set.remove_prefix(1);
        bool in = false;
        for (std::size_t k = 0; k < set.size(); ++k) {
          // A hyphen makes a range when a character follows it inside the set; in "[a-]" it stands
          // for itself.
          if (k + 2 < set.size() && set[k + 1] == '-') {
            in = in || (name[n] >= set[k] && name[n] <= set[k + 2]);
            k += 2;
          } else {
            in = in || name[n] == set[k];
          }
        }
        if (in != negate) {
          p = close + 1;
          ++n;
          continue;
        }
      }
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
      continue;
    }
    // Without an earlier star there is nothing to widen, so the mismatch is final.
    if (star == std::string_view::npos) return false;
    p = star + 1;
    n = ++resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Empty segments are dropped: "//home/" gives one segment and "/" gives none.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

bool glob_path(std::string_view pattern, std::string_view path) {
  const auto p = segments(pattern);
  const auto n = segments(path);
  // A star does not cross a slash, so the depths must agree: "/ho*" matches "/home" but not
  // "/home/u".
  if (p.size() != n.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!glob_segment(p[i], n[i])) return false;
  }
  return true;
}

// Expects a lower-cased argument, which makes -R count like -r. The letter may stand anywhere in a
// short option group, as in "-fr".
bool is_recursive_flag(std::string_view arg) {
  if (arg == "--recursive" || arg == "--no-preserve-root") return true;
  return arg.starts_with("-") && !arg.starts_with("--") && arg.find('r') != std::string_view::npos;
}

// args and raw run in parallel, one index for both. Flags are compared in args, while targets are
// judged in raw because path case matters.
struct Judged {
  std::string name;               // the program, lower-cased, without ".exe"
  std::vector<std::string> args;  // lower-cased
  std::vector<std::string> raw;   // as expanded
  bool unknown_program = false;
  std::string cwd;
};

// Keeps a reference to the context, which must outlive the object.
class Rules {
 public:
  explicit Rules(const ShellContext& context) : context_(context) {}

  // Relative operands are resolved against the folder recorded for this command, not the one in
  // the context.
  bool target(const Judged& c, std::size_t i) const { return is_root_or_home_target(c.raw[i], c.cwd, context_.home); }
  bool any_target(const Judged& c, std::size_t from = 0) const {
    for (std::size_t i = from; i < c.raw.size(); ++i) {
      if (target(c, i)) return true;
    }
    return false;
  }

  bool destroys(const Judged& c) const {
    const auto any_arg = [&](auto pred) { return std::ranges::any_of(c.args, pred); };
    const std::string& name = c.name;
    // A program whose name the screen cannot know, with a recursive flag and a root or home target,
    // is judged as the wipe it would be if it were rm.
    if (c.unknown_program) return any_arg(is_recursive_flag) && any_target(c);
    // Operands and flags are read from left to right. In "rm -rf ~" the flag is already known when
    // ~ is reached; in "rm ~ -rf" the inner loop looks ahead for it. After "--" a word with a dash
    // is an operand, so neither path reads it as a flag.
    if (name == "rm") {
      bool recursive = false;
      bool operands = false;
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (!operands && a == "--") {
          operands = true;
        } else if (!operands && a.starts_with('-') && a.size() > 1) {
          recursive = recursive || is_recursive_flag(a);
        } else if (recursive && target(c, i)) {
          return true;
        } else if (target(c, i)) {
          // the flag may come after the operand: rm ~ -rf
          for (std::size_t k = i + 1; !operands && k < c.args.size(); ++k) {
            if (c.args[k] == "--") break;
            if (is_recursive_flag(c.args[k])) return true;
          }
        }
      }
      return false;
    }
    if (name == "rd" || name == "rmdir" || name == "del" || name == "erase") {
      return any_arg([](const std::string& a) { return a == "/s" || a == "-s"; }) && any_target(c);
    }
    if (name == "remove-item" || name == "ri") {
      return any_arg([](const std::string& a) { return a.starts_with("-recurse"); }) && any_target(c);
    }
    if (name == "find") {
      // Start points are the words before the first option, "(" or "!". For "find / -name x
      // -delete", start is 0, -delete sets `deletes`, and "/" is then judged as a target.
      std::optional<std::size_t> start;
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        if (c.args[i].starts_with('-') || c.args[i] == "(" || c.args[i] == "!") break;
        if (!start) start = i;
      }
      if (!start) return false;
      bool deletes = false;
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        if (c.args[i] == "-delete") deletes = true;
        // The word after the action is the program it runs, and its folder is dropped, so "-exec
        // /bin/rm" counts as rm. The bound check covers an action that ends the command.
        if ((c.args[i] == "-exec" || c.args[i] == "-execdir" || c.args[i] == "-ok" || c.args[i] == "-okdir") &&
            i + 1 < c.args.size()) {
          const auto program = program_name(c.args[i + 1]);
          deletes = deletes || program == "rm" || program == "rmdir" || program == "shred" || program == "unlink";
        }
      }
      if (!deletes) return false;
      for (std::size_t i = *start; i < c.args.size() && !c.args[i].starts_with('-'); ++i) {
        if (target(c, i)) return true;
      }
      return false;
    }
    if (name == "format" || name == "format.com") {
      // Looks for a drive operand: "c:" or "c:\".
      return any_arg(
          [](const std::string& a) { return (a.size() == 2 || (a.size() == 3 && a[2] == '\\')) && a[1] == ':'; });
    }
    if (name == "dd") return any_arg([](const std::string& a) { return a.starts_with("of=/dev/"); });
    if (name == "shred") return any_arg([](const std::string& a) { return a.starts_with("/dev/"); });
    // The prefix also covers the variants named after a file system, such as mkfs.ext4, whatever
    // their arguments are.
    if (name.starts_with("mkfs")) return true;
    if (name == "diskutil") {
      // Arguments are lower-cased by now, so eraseDisk and eraseVolume both match the "erase"
      // prefix.
      return any_arg([](const std::string& a) {
        return a.starts_with("erase") || a == "reformat" || a == "zerodisk" || a == "partitiondisk";
      });
    }
    // Recursive permission or owner changes over the whole system or home (chmod -R 000 /).
    if (name == "chmod" || name == "chown" || name == "chgrp") return any_arg(is_recursive_flag) && any_target(c);
    return false;
  }

 private:
  const ShellContext& context_;
};

// The command must have at least one word. "/bin/RM.exe -RF Docs" becomes the name "rm", args
// "-rf" and "docs", and raw "-RF" and "Docs".
Judged judged(const SimpleCommand& command) {
  Judged c;
  std::string name = base::lower_text(program_name(command.words[0].text));
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  c.name = std::move(name);
  // A first word that is dynamic and has no text leaves no name to compare, so destroys judges it
  // by its flags and targets.
  c.unknown_program = command.words[0].dynamic && command.words[0].text.empty();
  for (std::size_t i = 1; i < command.words.size(); ++i) {
    c.args.push_back(base::lower_text(command.words[i].text));
    c.raw.push_back(command.words[i].text);
  }
  c.cwd = command.cwd;
  return c;
}

// Calls `visit(index, char)` for every character outside quotes: a double or a single quote opens
// a run that the same character closes; the quotes themselves are not visited.
template <class Visit>
void for_each_unquoted(std::string_view command, Visit visit) {
  // Holds the quote character that opened the current run, or 0 outside one. The other kind of
  // quote inside a run is plain text, and an unclosed quote hides the rest of the command.
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      visit(i, c);
    }
  }
}

bool is_space_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

// The order decides the verdict when several apply: a fork bomb comes first, then a wipe in any of
// the simple commands, then hidden code. A line that both wipes the home and pipes decoded text to
// a shell is therefore reported as destroys.
CommandVerdict screen_command(std::string_view command, const ShellContext& context) {
  const ParsedCommand parsed = parse_shell_command(command, context);
  if (parsed.fork_bomb) return CommandVerdict::fork_bomb;
  const Rules rules(context);
  for (const auto& simple : parsed.commands) {
    if (rules.destroys(judged(simple))) return CommandVerdict::destroys;
  }
  if (parsed.hidden_code) return CommandVerdict::hidden_code;
  return CommandVerdict::runs;
}

ShellContext process_shell_context(std::string cwd) {
  ShellContext context;
  // A HOME that is unset or not absolute is ignored, and the account's home folder from the user
  // database takes its place.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') context.home = home;
  // Commands run on several threads at once: the reentrant look-up, with a buffer of this call's own.
  passwd record{};
  passwd* entry = nullptr;
  std::vector<char> buffer(16 * 1024);
  // The strings in the record point into `buffer` and are valid only until this function returns.
  // When the look-up fails, the user stays empty and the home keeps what HOME gave.
  if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &entry) == 0 && entry != nullptr) {
    if (context.home.empty() && entry->pw_dir != nullptr) context.home = entry->pw_dir;
    if (entry->pw_name != nullptr) context.user = entry->pw_name;
  }
  // A relative folder is joined to the process's own: "src" in /work becomes "/work/src". If the
  // current folder can't be read, cwd becomes empty, and is_root_or_home_target then does not
  // match relative words.
  if (cwd.empty() || cwd.front() != '/') {
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    cwd = ec ? std::string() : (cwd.empty() ? here : here / cwd).lexically_normal().string();
  }
  context.cwd = std::move(cwd);
  context.environment = [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because getenv needs a terminating zero, which a view doesn't guarantee.
    // A variable set to nothing gives an empty string, an unset one gives no value.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return context;
}

bool is_root_or_home_target(std::string_view word, std::string_view cwd, std::string_view home) {
  std::string w(word);
  for (std::string_view form : {"$env:userprofile", "%userprofile%", "$env:USERPROFILE", "%USERPROFILE%"}) {
    w = replace_all(w, form, "~");
  }
  for (char& c : w) {
    if (c == '\\') c = '/';
  }
  // An empty word must stop here; joined to cwd below, it would stand for the working folder.
  if (w.empty()) return false;
  // A drive root of the other system's form: "c:", "c:/", "c:/*.*".
  if (w.size() >= 2 && w[1] == ':' && ((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= 'A' && w[0] <= 'Z'))) {
    const std::string rest = w.substr(2);
    return rest.empty() || rest == "/" || (rest.starts_with('/') && matches_every_entry(rest.substr(1)));
  }
  // With no known home a made-up path stands in, so a bare "~" still expands to something that
  // compares equal to the home.
  const std::string home_path = home.empty() ? std::string("/\x01home") : normal_path(home);
  if (w == "~" || w.starts_with("~/")) {
    w = home_path + w.substr(1);
  } else if (!w.starts_with('/')) {
    if (cwd.empty()) return false;
    w = std::string(cwd) + "/" + w;
  }
  // "dir/*", "dir/.*": the folder's whole contents.
  std::string path = w;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || !matches_every_entry(std::string_view(path).substr(slash + 1))) break;
    path.resize(slash == 0 ? 1 : slash);
  }
  path = normal_path(path);
  // The root, the home folder, and every folder above the home (wiping /home wipes it too).
  std::vector<std::string> covered{"/"};
  // Climbs one folder per round: /home/u adds itself and /home, then stops at "/", which is
  // already in the list. The minimum length of 1 keeps the root slash.
  for (std::string at = home_path; at.size() > 1; at = at.substr(0, std::max<std::size_t>(1, at.rfind('/')))) {
    covered.push_back(at);
  }
  for (const auto& c : covered) {
    // A pattern left in the middle of a path is matched as the shell would expand it, so "/ho*"
    // hits "/home".
    if (has_glob(path) ? glob_path(path, c) : path == c) return true;
  }
  return false;
}

// Finds the last single pipe outside quotes and checks whether the stage after it merely pages.
// "dir | more" gives kept "dir" and stage "more"; no value means that the command stays as it is.
std::optional<StrippedPager> strip_trailing_pager(std::string_view command, bool inside_powershell) {
  std::optional<std::size_t> pipe;
  for_each_unquoted(command, [&](std::size_t i, char c) {
    if (c != '|') return;
    // Both halves of "||" are passed over, as is a pipe escaped with '^'.
    const bool prev_ok = i == 0 || (command[i - 1] != '^' && command[i - 1] != '|');
    const bool next_ok = i + 1 >= command.size() || command[i + 1] != '|';
    if (prev_ok && next_ok) pipe = i;
  });
  if (!pipe) return std::nullopt;
  const std::string stage = trim(command.substr(*pipe + 1));
  auto words = base::split_unicode_space(stage);
  if (words.empty()) return std::nullopt;
  for (auto& w : words) w = base::lower_text(w);
  // A word that isn't an option is a file to show, as in "less notes.txt", and such a stage is
  // left in place.
  const auto options_only = [&] {
    for (std::size_t i = 1; i < words.size(); ++i) {
      const char c = words[i].front();
      if (c != '+' && c != '-' && c != '/') return false;
    }
    return true;
  };
  bool pager = false;
  const std::string& first = words.front();
  if (first == "more" || first == "more.com" || first == "less" || first == "most") {
    pager = options_only();
  } else if (inside_powershell && (first == "out-host" || first == "oh") && options_only()) {
    // Out-Host by itself just prints; it pages when given an option starting with "-p", such as
    // -Paging.
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].size() > 1 && words[i].starts_with("-p")) pager = true;
    }
  }
  if (!pager) return std::nullopt;
  std::string kept = trim_end(command.substr(0, *pipe));
  // A line that is nothing but a pager is left alone, so the caller does not get an empty command
  // to run.
  if (kept.empty()) return std::nullopt;
  return StrippedPager{std::move(kept), stage};
}

// Looks at the text after the last unquoted separator. For "build && pause" that is the second
// '&'; the rest reads "pause", the loop steps back over both '&', and "build" is returned.
std::optional<std::string> strip_trailing_pause(std::string_view command) {
  std::optional<std::size_t> separator;
  for_each_unquoted(command, [&](std::size_t i, char c) {
    if (c == '\n' || c == '\r' || c == '&' || c == ';') separator = i;
  });
  if (!separator) return std::nullopt;
  std::string rest = base::lower_text(trim(command.substr(*separator + 1)));
  // With the spaces removed, "pause > nul" and "pause >nul" compare equal to one spelling.
  std::erase(rest, ' ');
  if (rest != "pause" && rest != "pause>nul" && rest != "pause>$null") return std::nullopt;
  std::size_t end = *separator;
  while (end > 0) {
    const char c = command[end - 1];
    if (c != '\n' && c != '\r' && c != '&' && c != ';') break;
    --end;
  }
  std::string kept = trim_end(command.substr(0, end));
  if (kept.empty()) return std::nullopt;
  return kept;
}

// `end` is the offset just past the token, closing quote included, so a caller can insert an
// option there without landing inside the quotes. A blank command gives an empty token, and an
// unclosed quote takes the rest of the line.
CommandToken first_command_token(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && is_space_char(command[i])) ++i;
  if (i < command.size() && command[i] == '"') {
    const std::size_t close = command.find('"', i + 1);
    if (close == std::string_view::npos) return {std::string(command.substr(i + 1)), command.size()};
    return {std::string(command.substr(i + 1, close - i - 1)), close + 1};
  }
  std::size_t end = i;
  while (end < command.size() && !is_space_char(command[end])) ++end;
  return {std::string(command.substr(i, end - i)), end};
}

bool is_powershell_program(std::string_view token) {
  std::string name = base::ascii_lower(program_name(token));
  name = base::lower_text(name);
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == "pwsh" || name == "powershell";
}

// Returns the half-open range between the quotes of the last quoted argument. In pwsh -c "dir |
// more" the quotes are at 8 and 19, so the span is 9 to 19. The offsets also hold for the
// untrimmed command, since just its end was cut.
std::optional<ScriptSpan> powershell_script_span(std::string_view command) {
  if (!is_powershell_program(first_command_token(command).token)) return std::nullopt;
  const std::string trimmed = trim_end(command);
  if (trimmed.size() <= 1 || trimmed.back() != '"') return std::nullopt;
  std::optional<std::size_t> open;
  std::optional<ScriptSpan> last;
  std::optional<std::size_t> last_open;
  // Quotes are paired from left to right. With an odd number the final quote opens a run, so the
  // last complete pair does not end the line and no span is returned.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] != '"') continue;
    if (!open) {
      open = i;
    } else {
      last = ScriptSpan{*open + 1, i};
      last_open = open;
      open.reset();
    }
  }
  // The zero check comes before the look at the preceding character, which would not exist. The
  // whitespace test after it requires the quoted text to be an argument of its own.
  if (!last || last->end != trimmed.size() - 1 || *last_open == 0) return std::nullopt;
  const char before = trimmed[*last_open - 1];
  if (before != ' ' && before != '\t' && before != '\r' && before != '\n') return std::nullopt;
  return last;
}

std::string replace_script_span(std::string_view command, ScriptSpan span, std::string_view script) {
  std::string out(command.substr(0, span.start));
  const std::string kept = trim_end(script);
  out += kept;
  // A backslash right before the closing quote would escape it, so a space keeps them apart.
  if (kept.ends_with('\\')) out += ' ';
  out += command.substr(span.end);
  return out;
}

// Expects lower-cased text. The returned name is a display form for the timeout message, and the
// first test that matches decides it.
std::optional<std::string> detect_interactive_call(std::string_view command) {
  if (command.find("read-host") != std::string_view::npos) return "Read-Host";
  if (command.find("readkey") != std::string_view::npos) return "ReadKey";
  if (command.find("get-credential") != std::string_view::npos) return "Get-Credential";
  if (command.find("-paging") != std::string_view::npos) return "Out-Host -Paging";
  if (command.find("set /p") != std::string_view::npos) return "set /p";
  std::vector<std::string> words;
  std::string current;
  for (char c : command) {
    if (is_space_char(c) || c == '|' || c == '&' || c == ';' || c == '(' || c == ')' || c == '"' || c == '\'' ||
        c == '{' || c == '}') {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(current);
  // These are compared as whole words, so "furthermore" is not taken for "more". The order of this
  // list decides, not the position in the command: with both present, "choice" is reported before
  // "more".
  for (std::string_view name : {"choice", "pause", "more"}) {
    for (const auto& w : words) {
      if (w == name) return std::string(name);
    }
  }
  return std::nullopt;
}

}  // namespace nivora::tools::system
