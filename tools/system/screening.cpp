#include "tools/system/screening.hpp"

#include <array>
#include <vector>

#include "base/text.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {

namespace {

constexpr int kMaxShellNesting = 3;

constexpr std::array<std::string_view, 8> kWrapperWords = {"env",   "sudo",  "doas",    "time",
                                                           "nohup", "xargs", "command", "busybox"};
constexpr std::array<std::string_view, 10> kShellNames = {"sh",  "bash",    "dash", "zsh",        "ksh",
                                                          "cmd", "cmd.exe", "pwsh", "powershell", "powershell.exe"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  for (auto item : list) {
    if (word == item) return true;
  }
  return false;
}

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

std::vector<std::string> segment_words(std::string_view segment) {
  std::vector<std::string> words;
  for (auto& piece : base::split_unicode_space(segment)) {
    // The shell joins quoted and bare runs of one word, so "$home"/* names what $home/* names:
    // every quote of the word goes, not only those at its ends.
    std::erase_if(piece, [](char c) { return c == '\'' || c == '"'; });
    if (!piece.empty()) words.push_back(std::move(piece));
  }
  return words;
}

std::string_view program_name(std::string_view word) {
  const auto slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_recursive_flag(std::string_view arg) {
  if (arg == "--recursive" || arg == "--no-preserve-root") return true;
  return arg.starts_with("-") && !arg.starts_with("--") && arg.find('r') != std::string_view::npos;
}

template <class Pred>
bool any_arg(const std::vector<std::string>& args, Pred pred) {
  for (const auto& a : args) {
    if (pred(a)) return true;
  }
  return false;
}

bool any_target(const std::vector<std::string>& args) {
  return any_arg(args, [](const std::string& a) { return is_root_or_home_target(a); });
}

bool program_rule(std::string_view name, const std::vector<std::string>& args) {
  if (name == "rm") return any_arg(args, is_recursive_flag) && any_target(args);
  if (name == "rd" || name == "rmdir" || name == "del" || name == "erase") {
    return any_arg(args, [](const std::string& a) { return a == "/s"; }) && any_target(args);
  }
  if (name == "remove-item") {
    return any_arg(args, [](const std::string& a) { return a.starts_with("-recurse"); }) && any_target(args);
  }
  if (name == "find") {
    if (!any_arg(args, [](const std::string& a) { return a == "-delete"; })) return false;
    for (const auto& a : args) {
      if (!a.starts_with("-")) return is_root_or_home_target(a);
    }
    return false;
  }
  if (name == "format" || name == "format.com") {
    return any_arg(args, [](const std::string& a) { return a.size() == 2 && a[1] == ':'; });
  }
  if (name == "dd") return any_arg(args, [](const std::string& a) { return a.starts_with("of=/dev/"); });
  if (name.starts_with("mkfs")) return true;
  // Recursive permission or owner changes over the whole system or home (chmod -R 000 /).
  if (name == "chmod" || name == "chown" || name == "chgrp") {
    return any_arg(args, is_recursive_flag) && any_target(args);
  }
  return false;
}

bool segment_is_destructive(std::string_view segment) {
  const auto words = segment_words(segment);
  std::size_t at = 0;
  int depth = 0;
  for (;;) {
    while (at < words.size() && (one_of(words[at], kWrapperWords) || words[at].find('=') != std::string::npos)) ++at;
    if (at >= words.size()) return false;
    const std::string_view name = program_name(words[at]);
    ++at;
    if (depth < kMaxShellNesting && one_of(name, kShellNames)) {
      while (at < words.size() && (words[at].starts_with("-") || words[at].starts_with("/"))) ++at;
      if (at >= words.size()) return false;
      ++depth;
      continue;
    }
    if (depth >= kMaxShellNesting && one_of(name, kShellNames)) return false;
    const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
    return program_rule(name, args);
  }
}

// A function that calls itself twice through a pipe in the background, then is called:
// ":(){ :|:& };:" and the same shape with any name, white space ignored. A line break ends a
// statement as ";" does (so the lines before the definition are not read as part of its name), and
// a run of separators counts as one.
bool is_fork_bomb(std::string_view lowered) {
  std::string s;
  for (char c : lowered) {
    if (c == ' ' || c == '\t') continue;
    if (c == '\n' || c == '\r') c = ';';
    if (c == ';' && !s.empty() && s.back() == ';') continue;
    s.push_back(c);
  }
  for (std::size_t open = s.find("(){"); open != std::string::npos; open = s.find("(){", open + 1)) {
    std::size_t start = open;
    while (start > 0 && s[start - 1] != ';' && s[start - 1] != '&' && s[start - 1] != '|' && s[start - 1] != '}' &&
           s[start - 1] != '{' && s[start - 1] != '(') {
      --start;
    }
    std::string name = s.substr(start, open - start);
    if (name.starts_with("function")) name.erase(0, 8);
    if (name.empty()) continue;
    const std::string body = name + "|" + name + "&";
    std::size_t body_at = open + 3;
    while (body_at < s.size() && s[body_at] == ';') ++body_at;  // the body on a line of its own
    const std::string rest = s.substr(body_at);
    if (rest.starts_with(body) && rest.find("};" + name) != std::string::npos) return true;
  }
  return false;
}

// Calls `visit(index, char)` for every character outside quotes: a double or a single quote opens
// a run that the same character closes; the quotes themselves are not visited.
template <class Visit>
void for_each_unquoted(std::string_view command, Visit visit) {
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

bool is_destructive_command(std::string_view lowered) {
  if (is_fork_bomb(lowered)) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= lowered.size(); ++i) {
    if (i == lowered.size() || lowered[i] == '\n' || lowered[i] == '\r' || lowered[i] == '&' || lowered[i] == ';' ||
        lowered[i] == '|') {
      if (segment_is_destructive(lowered.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

bool is_root_or_home_target(std::string_view word) {
  std::string w = replace_all(word, "$env:userprofile", "~");
  w = replace_all(w, "%userprofile%", "~");
  w = replace_all(w, "${home}", "~");
  w = replace_all(w, "$home", "~");
  for (char& c : w) {
    if (c == '\\') c = '/';
  }
  if (w.empty()) return false;
  while (!w.empty()) {
    if (w.back() == '*') {
      w.pop_back();
    } else if (w.back() == '.' && w.size() > 1) {
      w.pop_back();
    } else {
      break;
    }
  }
  if (!w.empty() && w.back() == '/') {
    while (w.size() > 1 && w.back() == '/') w.pop_back();
    if (w.size() == 1) return w == "~" || w == "/";
  }
  if (w.size() == 1) return w == "~" || w == "/";
  return w.size() == 2 && w[1] == ':';
}

std::optional<StrippedPager> strip_trailing_pager(std::string_view command, bool inside_powershell) {
  std::optional<std::size_t> pipe;
  for_each_unquoted(command, [&](std::size_t i, char c) {
    if (c != '|') return;
    const bool prev_ok = i == 0 || (command[i - 1] != '^' && command[i - 1] != '|');
    const bool next_ok = i + 1 >= command.size() || command[i + 1] != '|';
    if (prev_ok && next_ok) pipe = i;
  });
  if (!pipe) return std::nullopt;
  const std::string stage = trim(command.substr(*pipe + 1));
  auto words = base::split_unicode_space(stage);
  if (words.empty()) return std::nullopt;
  for (auto& w : words) w = base::lower_text(w);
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
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].size() > 1 && words[i].starts_with("-p")) pager = true;
    }
  }
  if (!pager) return std::nullopt;
  std::string kept = trim_end(command.substr(0, *pipe));
  if (kept.empty()) return std::nullopt;
  return StrippedPager{std::move(kept), stage};
}

std::optional<std::string> strip_trailing_pause(std::string_view command) {
  std::optional<std::size_t> separator;
  for_each_unquoted(command, [&](std::size_t i, char c) {
    if (c == '\n' || c == '\r' || c == '&' || c == ';') separator = i;
  });
  if (!separator) return std::nullopt;
  std::string rest = base::lower_text(trim(command.substr(*separator + 1)));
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

std::optional<ScriptSpan> powershell_script_span(std::string_view command) {
  if (!is_powershell_program(first_command_token(command).token)) return std::nullopt;
  const std::string trimmed = trim_end(command);
  if (trimmed.size() <= 1 || trimmed.back() != '"') return std::nullopt;
  std::optional<std::size_t> open;
  std::optional<ScriptSpan> last;
  std::optional<std::size_t> last_open;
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
  if (!last || last->end != trimmed.size() - 1 || *last_open == 0) return std::nullopt;
  const char before = trimmed[*last_open - 1];
  if (before != ' ' && before != '\t' && before != '\r' && before != '\n') return std::nullopt;
  return last;
}

std::string replace_script_span(std::string_view command, ScriptSpan span, std::string_view script) {
  std::string out(command.substr(0, span.start));
  const std::string kept = trim_end(script);
  out += kept;
  if (kept.ends_with('\\')) out += ' ';
  out += command.substr(span.end);
  return out;
}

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
  for (std::string_view name : {"choice", "pause", "more"}) {
    for (const auto& w : words) {
      if (w == name) return std::string(name);
    }
  }
  return std::nullopt;
}

}  // namespace nivora::tools::system
