// A command line read as the shell reads it, for screening: split into the simple commands that may
// run (pipes, lists, subshells, groups, function bodies, command and process substitutions, `sh -c`
// and `eval` texts, the commands `find -exec` and `xargs` run), each with the wrapper programs that
// only run their arguments stripped, its words expanded where their value can be known ($HOME, ~, a
// variable set earlier in the line or inherited, the output of an `echo` or `printf`), and the folder
// it runs in. Nothing runs here; the judging of the commands is the caller's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools::system {

struct ShellContext {
  std::string home;  // the user's home folder written out; empty when unknown
  std::string user;  // the user's name, for ~name; empty when unknown
  std::string cwd;   // the absolute folder the command starts in; empty when unknown
  // A variable the command inherits; nothing when it is not set. Absent: every inherited variable
  // is unknown.
  std::function<std::optional<std::string>(std::string_view)> environment;
};

struct ShellWord {
  std::string text;      // the expanded text; a part whose value is unknown adds nothing
  bool dynamic = false;  // holds a part whose value could not be known
  bool decoded = false;  // holds the output of a decoding program (base64 -d and the like)
};

struct SimpleCommand {
  std::vector<ShellWord> words;  // words[0] is the program, wrappers stripped; never empty
  std::string cwd;               // the folder it runs in, when known
};

struct ParsedCommand {
  std::vector<SimpleCommand> commands;
  bool fork_bomb = false;    // a called function that starts itself again through a pipe or "&"
  bool hidden_code = false;  // decoded text run as code, or nesting deeper than is followed
};

[[nodiscard]] ParsedCommand parse_shell_command(std::string_view text, const ShellContext& context);

}  // namespace nivora::tools::system
