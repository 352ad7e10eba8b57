// The shell reader of the screening: a lexer for POSIX shell words and operators (quotes, escapes,
// $'…', expansions, substitutions, here-documents), a lenient parser into lists, pipelines and
// commands, and a walk that expands words and collects the simple commands that may run.
#include "tools/system/shell_parse.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>

namespace nivora::tools::system {

namespace {

// Nesting of sh -c, eval, substitutions and groups followed; deeper is judged as code not seen.
constexpr int kMaxDepth = 12;
// Bounds the work on hostile input: a line this long is far beyond any command a model writes.
constexpr std::size_t kMaxText = 256 * 1024;
// Steps of the walks over the calls between functions (the fork bomb test).
constexpr std::size_t kMaxGraphSteps = 1'000'000;

// ---- words -------------------------------------------------------------------------------------

struct Part {
  enum class Kind { literal, tilde, variable, command, process, unknown } kind = Kind::literal;
  std::string text;  // literal text, the tilde's user, the variable's expression, or the inner code
  bool quoted = false;
};

struct WordAst {
  std::vector<Part> parts;
  // The literal text when the word has no expansion and no quotes (reserved words, names).
  [[nodiscard]] std::optional<std::string> plain() const {
    std::string text;
    for (const auto& p : parts) {
      if (p.kind != Part::Kind::literal || p.quoted) return std::nullopt;
      text += p.text;
    }
    return text;
  }
};

struct Token {
  enum class Kind { word, op, redirect, newline, end } kind = Kind::end;
  std::string op;  // the operator or redirection
  WordAst word;
  std::string heredoc;  // a here-document's body, for its redirection token
};

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}
bool ends_word(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// The index just after the ')' that closes a "$(" or "(" opened before `i` (depth one at `i`),
// skipping quotes, escapes and nested parentheses; the text's end when it is not closed.
std::size_t skip_to_close_paren(std::string_view s, std::size_t i) {
  int depth = 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      const auto close = s.find('\'', i + 1);
      i = close == std::string_view::npos ? s.size() : close + 1;
    } else if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      if (--depth == 0) return i + 1;
      ++i;
    } else {
      ++i;
    }
  }
  return s.size();
}

std::size_t skip_to_close_brace(std::string_view s, std::size_t i) {
  int depth = 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return i + 1;
    ++i;
  }
  return s.size();
}

// $'…' with its backslash escapes decoded (\n, \t, \\, \', \", \xHH, \NNN octal, \e, \a…).
std::string ansi_c_text(std::string_view s, std::size_t& i) {
  std::string out;
  while (i < s.size() && s[i] != '\'') {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'e':
      case 'E':
        out += '\x1b';
        break;
      case 'x': {
        int value = 0;
        int digits = 0;
        while (digits < 2 && i < s.size() && hex(s[i]) >= 0) value = value * 16 + hex(s[i++]), ++digits;
        out += static_cast<char>(value);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0';
          int digits = 1;
          while (digits < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') value = value * 8 + (s[i++] - '0'), ++digits;
          out += static_cast<char>(value);
        } else {
          out += e;  // \\ \' \" and any other character stand for themselves
        }
    }
  }
  ++i;  // the closing quote
  return out;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  std::vector<Token> tokens() {
    std::vector<Token> out;
    std::vector<std::pair<std::size_t, std::pair<std::string, bool>>> pending;  // token, (delimiter, strip tabs)
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '\n') {
        ++i_;
        out.push_back(Token{Token::Kind::newline, "\n", {}, {}});
        for (auto& [index, delimiter] : pending) out[index].heredoc = read_heredoc(delimiter.first, delimiter.second);
        pending.clear();
        continue;
      }
      if ((c == '<' || c == '>') && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
        out.push_back(Token{Token::Kind::word, {}, read_word(), {}});
        continue;
      }
      if (auto op = read_operator()) {
        const bool redirect = op->find_first_of("<>") != std::string::npos;
        out.push_back(Token{redirect ? Token::Kind::redirect : Token::Kind::op, *op, {}, {}});
        if (redirect) {
          skip_blanks();
          if (i_ < s_.size() && !ends_word(s_[i_])) out.back().word = read_word();
          if (*op == "<<" || *op == "<<-") {
            std::string delimiter;
            for (const auto& p : out.back().word.parts) delimiter += p.text;
            pending.push_back({out.size() - 1, {delimiter, *op == "<<-"}});
          }
        }
        continue;
      }
      Token word{Token::Kind::word, {}, read_word(), {}};
      // A word of digits right before a redirection is its descriptor number, not a word.
      if (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>') && word.word.plain() &&
          std::ranges::all_of(*word.word.plain(), [](char d) { return d >= '0' && d <= '9'; })) {
        continue;
      }
      out.push_back(std::move(word));
    }
    for (auto& [index, delimiter] : pending) out[index].heredoc = read_heredoc(delimiter.first, delimiter.second);
    out.push_back(Token{Token::Kind::end, {}, {}, {}});
    return out;
  }

 private:
  void skip_blanks() {
    while (i_ < s_.size()) {
      if (is_blank(s_[i_])) {
        ++i_;
      } else if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else {
        break;
      }
    }
  }

  std::optional<std::string> read_operator() {
    static constexpr std::string_view kOperators[] = {"&>>", "<<<", "<<-", "&&", "||", ";;", "|&",
                                                      "&>",  ">>",  "<<",  "<>", ">&", "<&", ">|",
                                                      ";",   "&",   "|",   "(",  ")",  "<",  ">"};
    for (auto op : kOperators) {
      if (s_.substr(i_).starts_with(op)) {
        i_ += op.size();
        return std::string(op);
      }
    }
    return std::nullopt;
  }

  std::string read_heredoc(const std::string& delimiter, bool strip_tabs) {
    std::string body;
    while (i_ < s_.size()) {
      const auto newline = s_.find('\n', i_);
      std::string_view line = s_.substr(i_, newline == std::string_view::npos ? std::string_view::npos : newline - i_);
      i_ = newline == std::string_view::npos ? s_.size() : newline + 1;
      if (strip_tabs) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      }
      if (line == delimiter) break;
      body += line;
      body += '\n';
    }
    return body;
  }

  void add_literal(WordAst& w, std::string text, bool quoted) {
    if (!w.parts.empty() && w.parts.back().kind == Part::Kind::literal && w.parts.back().quoted == quoted) {
      w.parts.back().text += text;
    } else {
      w.parts.push_back(Part{Part::Kind::literal, std::move(text), quoted});
    }
  }

  // After a '$' at i_-1: an expansion, or a literal '$'.
  void read_dollar(WordAst& w, bool quoted) {
    if (i_ >= s_.size()) return add_literal(w, "$", quoted);
    const char c = s_[i_];
    if (c == '(') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
        i_ = skip_to_close_paren(s_, i_ + 1);
        if (i_ < s_.size() && s_[i_] == ')') ++i_;
        w.parts.push_back(Part{Part::Kind::unknown, {}, quoted});
        return;
      }
      const std::size_t start = i_ + 1;
      i_ = skip_to_close_paren(s_, start);
      const std::size_t end = i_ > start && s_[i_ - 1] == ')' ? i_ - 1 : i_;
      w.parts.push_back(Part{Part::Kind::command, std::string(s_.substr(start, end - start)), quoted});
      return;
    }
    if (c == '{') {
      const std::size_t start = i_ + 1;
      i_ = skip_to_close_brace(s_, start);
      const std::size_t end = i_ > start && s_[i_ - 1] == '}' ? i_ - 1 : i_;
      w.parts.push_back(Part{Part::Kind::variable, std::string(s_.substr(start, end - start)), quoted});
      return;
    }
    if (is_name_start(c)) {
      const std::size_t start = i_;
      while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
      w.parts.push_back(Part{Part::Kind::variable, std::string(s_.substr(start, i_ - start)), quoted});
      return;
    }
    if ((c >= '0' && c <= '9') || std::string_view("@*#?$!-").find(c) != std::string_view::npos) {
      ++i_;
      w.parts.push_back(Part{Part::Kind::unknown, {}, quoted});
      return;
    }
    add_literal(w, "$", quoted);
  }

  void read_backquote(WordAst& w, bool quoted) {
    std::string inner;
    while (i_ < s_.size() && s_[i_] != '`') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && std::string_view("`\\$").find(s_[i_ + 1]) != std::string_view::npos) {
        inner += s_[i_ + 1];
        i_ += 2;
      } else {
        inner += s_[i_++];
      }
    }
    ++i_;
    w.parts.push_back(Part{Part::Kind::command, std::move(inner), quoted});
  }

  void read_double_quoted(WordAst& w) {
    add_literal(w, "", true);  // "" is a word of its own even when empty
    while (i_ < s_.size() && s_[i_] != '"') {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char e = s_[i_ + 1];
        if (e == '\n') {
          i_ += 2;
        } else if (std::string_view("\"\\$`").find(e) != std::string_view::npos) {
          add_literal(w, std::string(1, e), true);
          i_ += 2;
        } else {
          add_literal(w, "\\", true);
          ++i_;
        }
      } else if (c == '$') {
        ++i_;
        read_dollar(w, true);
      } else if (c == '`') {
        ++i_;
        read_backquote(w, true);
      } else {
        add_literal(w, std::string(1, c), true);
        ++i_;
      }
    }
    ++i_;
  }

  WordAst read_word() {
    WordAst w;
    if ((s_[i_] == '<' || s_[i_] == '>') && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
      const std::size_t start = i_ + 2;
      i_ = skip_to_close_paren(s_, start);
      const std::size_t end = i_ > start && s_[i_ - 1] == ')' ? i_ - 1 : i_;
      w.parts.push_back(Part{Part::Kind::process, std::string(s_.substr(start, end - start)), false});
      return w;
    }
    if (s_[i_] == '~') {
      const std::size_t start = ++i_;
      while (i_ < s_.size() && (is_name_char(s_[i_]) || s_[i_] == '-' || s_[i_] == '.') && !ends_word(s_[i_])) ++i_;
      w.parts.push_back(Part{Part::Kind::tilde, std::string(s_.substr(start, i_ - start)), false});
    }
    // A path of the other system ("C:\Users\me", "%USERPROFILE%\*") keeps its backslashes: they
    // separate its folders, where the shell would read each as an escape.
    bool windows_path = false;
    while (i_ < s_.size() && !ends_word(s_[i_])) {
      const char c = s_[i_];
      if (c == '\\' && !windows_path && w.parts.size() == 1 && w.parts[0].kind == Part::Kind::literal &&
          !w.parts[0].quoted) {
        const std::string& t = w.parts[0].text;
        windows_path = (t.size() == 2 && t[1] == ':' && is_name_start(t[0])) ||
                       (t.size() > 2 && t.front() == '%' && t.back() == '%');
      }
      if (c == '\\' && windows_path) {
        add_literal(w, "\\", false);
        ++i_;
      } else if (c == '\\') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
          i_ += 2;
        } else if (i_ + 1 < s_.size()) {
          add_literal(w, std::string(1, s_[i_ + 1]), true);
          i_ += 2;
        } else {
          ++i_;
        }
      } else if (c == '\'') {
        const auto close = s_.find('\'', i_ + 1);
        const std::size_t end = close == std::string_view::npos ? s_.size() : close;
        add_literal(w, std::string(s_.substr(i_ + 1, end - i_ - 1)), true);
        i_ = end + 1;
      } else if (c == '"') {
        ++i_;
        read_double_quoted(w);
      } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
        i_ += 2;
        add_literal(w, ansi_c_text(s_, i_), true);
      } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
        i_ += 2;
        read_double_quoted(w);
      } else if (c == '$') {
        ++i_;
        read_dollar(w, false);
      } else if (c == '`') {
        ++i_;
        read_backquote(w, false);
      } else {
        add_literal(w, std::string(1, c), false);
        ++i_;
      }
    }
    i_ = std::min(i_, s_.size());
    return w;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- syntax ------------------------------------------------------------------------------------

struct Command;

struct Pipeline {
  std::vector<Command> stages;
  bool background = false;
};

struct List {
  std::vector<Pipeline> items;
};

struct Redirect {
  std::string op;
  WordAst target;
  std::string heredoc;
};

struct Command {
  enum class Kind { simple, subshell, group, function } kind = Kind::simple;
  std::vector<WordAst> words;  // simple: the words, leading assignments included
  std::vector<Redirect> redirects;
  std::shared_ptr<List> body;  // subshell, group, function
  std::string name;            // function
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  List parse() { return list(Stop::none); }
  // The text nests subshells, groups or functions deeper than is read; the rest was skipped.
  [[nodiscard]] bool too_deep() const { return too_deep_; }

 private:
  enum class Stop { none, paren, brace };

  const Token& peek() const { return t_[std::min(at_, t_.size() - 1)]; }
  const Token& next() { return t_[std::min(at_++, t_.size() - 1)]; }
  bool at_end() const { return peek().kind == Token::Kind::end; }
  bool is_op(std::string_view op) const { return peek().kind == Token::Kind::op && peek().op == op; }
  bool is_word(std::string_view text) const {
    if (peek().kind != Token::Kind::word) return false;
    const auto plain = peek().word.plain();
    return plain && *plain == text;
  }
  void skip_newlines() {
    while (peek().kind == Token::Kind::newline) ++at_;
  }

  List list(Stop stop) {
    List out;
    for (int guard = 0; !at_end(); ++guard) {
      const Token& t = peek();
      if (t.kind == Token::Kind::newline ||
          (t.kind == Token::Kind::op && (t.op == ";" || t.op == ";;" || t.op == "&&" || t.op == "||" || t.op == "&"))) {
        ++at_;
        continue;
      }
      if (is_op(")")) {
        if (stop == Stop::paren) return out;
        ++at_;  // a case pattern's or a stray parenthesis
        continue;
      }
      if (stop == Stop::brace && is_word("}")) return out;
      if (t.kind == Token::Kind::op && t.op != "(") {
        ++at_;  // a pipe with nothing before it
        continue;
      }
      Pipeline p = pipeline(stop);
      if (is_op("&")) {
        p.background = true;
        ++at_;
      }
      if (!p.stages.empty()) out.items.push_back(std::move(p));
    }
    return out;
  }

  Pipeline pipeline(Stop stop) {
    Pipeline p;
    for (;;) {
      if (auto c = command(stop)) p.stages.push_back(std::move(*c));
      if (is_op("|") || is_op("|&")) {
        ++at_;
        skip_newlines();
        continue;
      }
      return p;
    }
  }

  std::optional<Command> compound_body(Stop stop) {
    skip_newlines();
    if (is_op("(") || is_word("{")) return command(stop);
    return std::nullopt;
  }

  // Subshells, groups and function bodies within one another that are read; a parse is recursive.
  static constexpr int kMaxNesting = 64;

  std::optional<Command> command(Stop stop) {
    if (nesting_ > kMaxNesting) {
      too_deep_ = true;
      at_ = t_.size() - 1;
      return std::nullopt;
    }
    ++nesting_;
    auto c = command_at_depth(stop);
    --nesting_;
    return c;
  }

  std::optional<Command> command_at_depth(Stop stop) {
    // Reserved words that only lead into a command: the command after them is what runs.
    static constexpr std::string_view kLeading[] = {"if", "then", "else", "elif", "while", "until", "do", "!"};
    static constexpr std::string_view kClosing[] = {"fi", "done", "esac"};
    for (;;) {
      bool skipped = false;
      for (auto word : kLeading) {
        if (is_word(word)) {
          ++at_;
          skipped = true;
        }
      }
      for (auto word : kClosing) {
        if (is_word(word)) {
          ++at_;
          return std::nullopt;
        }
      }
      if (is_word("for") || is_word("select") || is_word("case")) {
        // The loop's or the case's head is no command: up to the separator or "in" and its words.
        const bool is_case = is_word("case");
        ++at_;
        while (!at_end() && peek().kind != Token::Kind::newline && !is_op(";")) {
          const bool in = is_word("in");
          ++at_;
          if (in && is_case) break;
        }
        return std::nullopt;
      }
      if (!skipped) break;
    }
    if (is_op("(")) {
      ++at_;
      Command c;
      c.kind = Command::Kind::subshell;
      c.body = std::make_shared<List>(list(Stop::paren));
      if (is_op(")")) ++at_;
      read_redirects(c);
      return c;
    }
    if (is_word("{")) {
      ++at_;
      Command c;
      c.kind = Command::Kind::group;
      c.body = std::make_shared<List>(list(Stop::brace));
      if (is_word("}")) ++at_;
      read_redirects(c);
      return c;
    }
    if (is_word("function") && t_.size() > at_ + 1 && t_[at_ + 1].kind == Token::Kind::word) {
      ++at_;
      std::string name;
      for (const auto& p : next().word.parts) name += p.text;
      if (is_op("(") && t_.size() > at_ + 1 && t_[at_ + 1].kind == Token::Kind::op && t_[at_ + 1].op == ")") at_ += 2;
      return function(std::move(name), stop);
    }
    if (peek().kind == Token::Kind::word && peek().word.plain() && t_.size() > at_ + 2 &&
        t_[at_ + 1].kind == Token::Kind::op && t_[at_ + 1].op == "(" && t_[at_ + 2].kind == Token::Kind::op &&
        t_[at_ + 2].op == ")") {
      std::string name = *next().word.plain();
      at_ += 2;
      return function(std::move(name), stop);
    }
    Command c;
    while (!at_end()) {
      const Token& t = peek();
      if (t.kind == Token::Kind::word) {
        if (stop == Stop::brace && c.words.empty() && is_word("}")) break;
        c.words.push_back(t.word);
        ++at_;
      } else if (t.kind == Token::Kind::redirect) {
        c.redirects.push_back(Redirect{t.op, t.word, t.heredoc});
        ++at_;
      } else {
        break;
      }
    }
    if (c.words.empty() && c.redirects.empty()) return std::nullopt;
    return c;
  }

  std::optional<Command> function(std::string name, Stop stop) {
    Command c;
    c.kind = Command::Kind::function;
    c.name = std::move(name);
    auto body = compound_body(stop);
    c.body = std::make_shared<List>();
    if (body) c.body->items.push_back(Pipeline{{std::move(*body)}, false});
    return c;
  }

  void read_redirects(Command& c) {
    while (peek().kind == Token::Kind::redirect) {
      c.redirects.push_back(Redirect{peek().op, peek().word, peek().heredoc});
      ++at_;
    }
  }

  std::vector<Token> t_;
  std::size_t at_ = 0;
  int nesting_ = 0;
  bool too_deep_ = false;
};

// ---- the walk ----------------------------------------------------------------------------------

std::string base_name(std::string_view word) {
  const auto slash = word.find_last_of('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::ranges::find(list, word) != list.end();
}

bool is_shell(std::string_view name) {
  return one_of(name, {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "fish", "rbash"});
}
bool is_interpreter(std::string_view name) {
  return is_shell(name) || name.starts_with("python") || one_of(name, {"perl", "ruby", "node", "nodejs", "php", "lua"});
}

// A program that turns encoded text back into what it hides.
bool is_decoder(const std::vector<ShellWord>& words) {
  const std::string name = base_name(words[0].text);
  const auto has = [&](std::initializer_list<std::string_view> flags) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      for (auto flag : flags) {
        if (words[i].text == flag) return true;
        // a short flag inside a group ("-di")
        if (flag.size() == 2 && words[i].text.size() > 2 && words[i].text[0] == '-' && words[i].text[1] != '-' &&
            words[i].text.find(flag[1]) != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  };
  if (one_of(name, {"base64", "base32", "basenc"})) return has({"-d", "--decode", "-D"});
  if (name == "xxd") return has({"-r", "-revert"});
  if (name == "openssl") return has({"-d", "-base64", "-a", "base64"});
  if (one_of(name, {"gzip", "bzip2", "xz", "zstd", "lzma", "brotli"})) return has({"-d", "--decompress"});
  return one_of(name, {"uudecode", "gunzip", "zcat", "bunzip2", "bzcat", "unxz", "xzcat", "unzstd", "zstdcat", "rev",
                       "tr", "rot13"});
}

struct Flow {
  std::optional<std::string> output;  // what a stage writes, when it is known (echo, printf)
  bool decoded = false;               // what a stage writes comes from a decoder
};

struct State {
  std::map<std::string, std::string, std::less<>> variables;
  std::string cwd;
};

std::string join_path(const std::string& base, const std::string& path) {
  if (path.starts_with('/') || base.empty()) return path;
  return base.ends_with('/') ? base + path : base + "/" + path;
}

// The text printf writes for its arguments, where the format is one the screen can follow; escapes
// in the format (and in %b arguments) decoded.
std::optional<std::string> printf_output(const std::vector<ShellWord>& w, std::size_t first) {
  if (first >= w.size()) return std::nullopt;
  const auto unescape = [](const std::string& text) {
    std::string quoted = text;
    std::size_t i = 0;
    quoted += '\'';
    return ansi_c_text(quoted, i);
  };
  const std::string format = unescape(w[first].text);
  std::string out;
  std::size_t arg = first + 1;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'b')) {
      if (arg < w.size()) out += format[i + 1] == 'b' ? unescape(w[arg].text) : w[arg].text;
      ++arg;
      ++i;
      continue;
    }
    return std::nullopt;
  }
  // The format is used again while arguments are left: "printf '%s ' a b" writes "a b ".
  if (arg < w.size() && format.find('%') != std::string::npos) {
    std::vector<ShellWord> again(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(first + 1));
    again.insert(again.end(), w.begin() + static_cast<std::ptrdiff_t>(arg), w.end());
    auto rest = printf_output(again, first);
    if (!rest) return std::nullopt;
    out += *rest;
  }
  return out;
}

class Walk {
 public:
  Walk(const ShellContext& context, ParsedCommand& out) : context_(context), out_(out) {}

  // Runs `code` at nesting `depth`; what it writes when that can be known.
  Flow code(std::string_view text, State& state, int depth, const Flow& input = {}) {
    if (depth > kMaxDepth || text.size() > kMaxText) {
      out_.hidden_code = true;
      return {};
    }
    Parser parser(Lexer(text).tokens());
    const List parsed = parser.parse();
    if (parser.too_deep()) out_.hidden_code = true;
    return list(parsed, state, depth, input);
  }

  void finish() {
    // A fork bomb: a function reached from the command that calls itself again (directly or through
    // others) by a call that starts a process of its own (a stage of a pipe, or one sent to the
    // background), so that every call makes more. The walks are bounded: a call graph too large to
    // follow is code not seen.
    std::map<std::string, std::vector<std::string>, std::less<>> next;
    for (const auto& [caller, callee, spawns] : calls_) {
      if (defined_.contains(callee)) next[caller].push_back(callee);
    }
    std::size_t budget = kMaxGraphSteps;
    const auto walk_from = [&](const std::string& start, std::set<std::string>& seen) {
      std::vector<const std::string*> stack{&start};
      while (!stack.empty()) {
        const auto it = next.find(*stack.back());
        stack.pop_back();
        if (it == next.end()) continue;
        for (const auto& callee : it->second) {
          if (budget == 0) {
            out_.hidden_code = true;
            return;
          }
          --budget;
          if (seen.insert(callee).second) stack.push_back(&callee);
        }
      }
    };
    const std::string outside;
    std::set<std::string> reached;
    walk_from(outside, reached);
    std::set<std::pair<std::string, std::string>> checked;
    for (const auto& [caller, callee, spawns] : calls_) {
      if (!spawns || caller.empty() || !reached.contains(caller) || !defined_.contains(callee)) continue;
      if (!checked.insert({caller, callee}).second) continue;
      std::set<std::string> seen{callee};
      if (callee != caller) walk_from(callee, seen);
      if (seen.contains(caller)) {
        out_.fork_bomb = true;
        return;
      }
      if (out_.hidden_code) return;
    }
  }

 private:
  Flow list(const List& l, State& state, int depth, const Flow& input) {
    Flow last;
    for (const auto& p : l.items) last = pipeline(p, state, depth, input);
    return last;
  }

  Flow pipeline(const Pipeline& p, State& state, int depth, const Flow& input) {
    Flow flow = input;
    const bool spawns = p.background || p.stages.size() > 1;
    bool decoded = input.decoded;
    for (const auto& stage : p.stages) {
      Flow in = flow;
      in.decoded = decoded;
      // A stage of a pipe runs in a subshell: what it sets stays there.
      State own = state;
      State& used = p.stages.size() > 1 ? own : state;
      flow = command(stage, used, depth, in, spawns);
      decoded = decoded || flow.decoded;
    }
    flow.decoded = decoded;
    return flow;
  }

  Flow command(const Command& c, State& state, int depth, const Flow& input, bool spawns) {
    if (depth > kMaxDepth) {
      out_.hidden_code = true;
      return {};
    }
    switch (c.kind) {
      case Command::Kind::subshell: {
        State own = state;
        return list(*c.body, own, depth + 1, with_redirects(c, state, depth, input));
      }
      case Command::Kind::group:
        return list(*c.body, state, depth + 1, with_redirects(c, state, depth, input));
      case Command::Kind::function: {
        defined_.insert(c.name);
        functions_.push_back(c.name);
        State own = state;
        (void)list(*c.body, own, depth + 1, {});
        functions_.pop_back();
        return {};
      }
      case Command::Kind::simple:
        break;
    }
    // Leading assignments: with no program they set the shell's variables, else the program's.
    std::size_t first = 0;
    std::map<std::string, std::string, std::less<>> assigned;
    for (; first < c.words.size(); ++first) {
      const auto& parts = c.words[first].parts;
      if (parts.empty() || parts[0].kind != Part::Kind::literal || parts[0].quoted) break;
      const auto eq = parts[0].text.find('=');
      if (eq == std::string::npos || eq == 0 || !std::ranges::all_of(parts[0].text.substr(0, eq), is_name_char) ||
          !is_name_start(parts[0].text[0])) {
        break;
      }
      WordAst value = c.words[first];
      value.parts[0].text.erase(0, eq + 1);
      const auto fields = expand(value, state, depth, false);
      assigned[parts[0].text.substr(0, eq)] = fields.empty() ? std::string() : fields[0].text;
    }
    if (first == c.words.size()) {
      for (auto& [name, value] : assigned) state.variables[name] = value;
      for (const auto& r : c.redirects) (void)expand(r.target, state, depth, false);
      return {};
    }
    std::vector<ShellWord> words;
    for (std::size_t i = first; i < c.words.size(); ++i) {
      auto fields = expand(c.words[i], state, depth, true);
      words.insert(words.end(), fields.begin(), fields.end());
    }
    const Flow in = with_redirects(c, state, depth, input);
    if (words.empty()) return {};
    return simple(std::move(words), state, depth, in, spawns);
  }

  // The input a command's redirections give it (a here-document, a here-string, a file from a
  // process substitution), else what flows in from the pipe.
  Flow with_redirects(const Command& c, State& state, int depth, const Flow& input) {
    Flow in = input;
    for (const auto& r : c.redirects) {
      if (r.op == "<<" || r.op == "<<-") {
        in = Flow{r.heredoc, false};
        continue;
      }
      const auto target = expand(r.target, state, depth, false);
      if (r.op == "<<<") {
        in = Flow{target.empty() ? std::string() : target[0].text + "\n", !target.empty() && target[0].decoded};
        if (!target.empty() && target[0].dynamic) in.output.reset();
      } else if (r.op == "<" && !target.empty()) {
        in = Flow{std::nullopt, target[0].decoded};
      }
    }
    return in;
  }

  std::optional<std::string> lookup(std::string_view name, const State& state) const {
    if (auto it = state.variables.find(name); it != state.variables.end()) return it->second;
    if (name == "HOME" && !context_.home.empty()) return context_.home;
    if (name == "PWD" && !state.cwd.empty()) return state.cwd;
    if (context_.environment) return context_.environment(name);
    return std::nullopt;
  }

  // One expression of ${…}: the value, or nothing when it cannot be known.
  std::optional<std::string> variable(const std::string& expression, const State& state, bool& known) const {
    std::size_t end = 0;
    while (end < expression.size() && is_name_char(expression[end])) ++end;
    const std::string name = expression.substr(0, end);
    const std::string_view rest = std::string_view(expression).substr(end);
    const auto value = name.empty() ? std::nullopt : lookup(name, state);
    known = true;
    if (rest.empty()) {
      known = value.has_value();
      return value.value_or("");
    }
    for (std::string_view op : {":-", ":=", "-", "="}) {
      if (!rest.starts_with(op)) continue;
      const std::string fallback(rest.substr(op.size()));
      if (fallback.find_first_of("$`") != std::string::npos) {
        known = false;
        return value.value_or("");
      }
      const bool use = op.starts_with(':') ? value.value_or("").empty() : !value.has_value();
      return use ? fallback : *value;
    }
    known = false;
    return std::string();
  }

  std::vector<ShellWord> expand(const WordAst& w, State& state, int depth, bool split) {
    std::vector<ShellWord> fields;
    ShellWord current;
    bool started = false;  // the current field exists even when empty (a quoted part)
    const auto append = [&](const std::string& value, bool quoted) {
      if (quoted || !split) {
        current.text += value;
        started = started || quoted;
        return;
      }
      std::size_t i = 0;
      while (i < value.size()) {
        if (value[i] == ' ' || value[i] == '\t' || value[i] == '\n') {
          if (started || !current.text.empty()) fields.push_back(std::move(current));
          current = ShellWord{};
          started = false;
          while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n')) ++i;
          continue;
        }
        current.text += value[i++];
        started = true;
      }
    };
    for (const auto& part : w.parts) {
      switch (part.kind) {
        case Part::Kind::literal:
          current.text += part.text;
          started = true;
          break;
        case Part::Kind::tilde:
          if (part.text.empty() || (!context_.user.empty() && part.text == context_.user)) {
            current.text += context_.home.empty() ? "~" : context_.home;
          } else {
            current.text += "~" + part.text;
          }
          started = true;
          break;
        case Part::Kind::variable: {
          bool known = true;
          const auto value = variable(part.text, state, known);
          if (!known) current.dynamic = true;
          append(value.value_or(""), part.quoted);
          break;
        }
        case Part::Kind::command: {
          State own = state;
          const Flow flow = code(part.text, own, depth + 1);
          if (flow.decoded) current.decoded = true;
          if (flow.output) {
            std::string value = *flow.output;
            while (value.ends_with('\n')) value.pop_back();
            append(value, part.quoted);
          } else {
            current.dynamic = true;
            started = true;
          }
          break;
        }
        case Part::Kind::process: {
          State own = state;
          const Flow flow = code(part.text, own, depth + 1);
          if (flow.decoded) current.decoded = true;
          current.text += "/dev/fd/63";
          started = true;
          break;
        }
        case Part::Kind::unknown:
          current.dynamic = true;
          started = true;
          break;
      }
    }
    if (started || !current.text.empty() || current.dynamic) fields.push_back(std::move(current));
    return fields;
  }

  void hidden_if(bool decoded) {
    if (decoded) out_.hidden_code = true;
  }

  // Options of a wrapper: how many words after the program they take ("-u root" two, "-E" one).
  static std::size_t skip_options(const std::vector<ShellWord>& w, std::size_t at,
                                  std::initializer_list<std::string_view> with_value, bool stop_at_dashdash = true) {
    while (at < w.size()) {
      const std::string& word = w[at].text;
      if (stop_at_dashdash && word == "--") return at + 1;
      if (!word.starts_with('-') || word == "-") return at;
      const bool long_form = word.starts_with("--");
      if (!long_form && one_of(word, with_value)) {
        at += 2;
        continue;
      }
      if (long_form && word.find('=') == std::string::npos && one_of(word, with_value)) {
        at += 2;
        continue;
      }
      ++at;
    }
    return at;
  }

  Flow simple(std::vector<ShellWord> w, State& state, int depth, const Flow& input, bool spawns) {
    for (int guard = 0; guard < 64 && !w.empty(); ++guard) {
      if (w[0].decoded) out_.hidden_code = true;  // decoded text run as a command
      const std::string name = base_name(w[0].text);
      std::size_t rest = 0;
      if (name == "sudo") {
        rest = skip_options(w, 1,
                            {"-u", "-g", "-p", "-C", "-D", "-h", "-r", "-t", "-U", "-T", "-R", "--user", "--group",
                             "--prompt", "--chdir", "--host", "--role", "--type", "--other-user"});
      } else if (name == "doas") {
        rest = skip_options(w, 1, {"-u", "-C"});
      } else if (name == "env") {
        rest = 1;
        while (rest < w.size()) {
          const std::string& word = w[rest].text;
          if (word == "--") {
            ++rest;
            break;
          }
          if (word == "-S" || word == "--split-string") {
            // env -S "rm -rf ~": the string is split into the program and its words.
            if (rest + 1 >= w.size()) break;
            State own = state;
            return code(w[rest + 1].text + " " + join(w, rest + 2), own, depth + 1, input);
          }
          if (word == "-C" || word == "--chdir") {
            if (rest + 1 < w.size()) state_cd(state, w[rest + 1]);
            rest += 2;
            continue;
          }
          if (word == "-u" || word == "--unset") {
            rest += 2;
            continue;
          }
          if (word.starts_with('-') || (word.find('=') != std::string::npos && word.find('=') > 0)) {
            ++rest;
            continue;
          }
          break;
        }
      } else if (name == "nice") {
        rest = skip_options(w, 1, {"-n", "--adjustment"});
      } else if (name == "ionice") {
        rest = skip_options(w, 1, {"-c", "-n", "-p", "-P", "-u", "--class", "--classdata"});
      } else if (name == "timeout") {
        rest = skip_options(w, 1, {"-s", "-k", "--signal", "--kill-after"});
        if (rest < w.size()) ++rest;  // the duration
      } else if (one_of(name, {"nohup", "builtin", "setsid", "time", "stdbuf", "chrt", "taskset", "unbuffer"})) {
        rest = skip_options(w, 1, {"-i", "-o", "-e", "-p", "-f"});
        if ((name == "chrt" || name == "taskset") && rest < w.size()) ++rest;  // the priority or mask
      } else if (name == "exec") {
        rest = skip_options(w, 1, {"-a"});
      } else if (name == "command") {
        rest = 1;
        while (rest < w.size() && w[rest].text.starts_with('-')) {
          if (w[rest].text.find_first_of("vV") != std::string::npos) return {};  // a look-up, nothing runs
          ++rest;
        }
      } else if (name == "busybox") {
        rest = 1;
      } else if (name == "xargs") {
        rest = skip_options(w, 1,
                            {"-n", "-L", "-P", "-I", "-d", "-E", "-a", "-s", "--max-args", "--max-lines", "--max-procs",
                             "--delimiter", "--arg-file", "--max-chars"});
        if (rest >= w.size()) return {};
        std::vector<ShellWord> command(w.begin() + static_cast<std::ptrdiff_t>(rest), w.end());
        // The arguments come from the input: known when a stage before wrote them plainly.
        if (input.output) {
          for (auto& field : split_words(*input.output)) command.push_back(std::move(field));
        } else {
          command.push_back(ShellWord{"", true, input.decoded});
        }
        w = std::move(command);
        continue;
      } else if (name == "watch") {
        rest = skip_options(w, 1, {"-n", "-d", "--interval"});
        if (rest < w.size()) {
          State own = state;
          return code(join(w, rest), own, depth + 1, input);
        }
        return {};
      } else if (name == "su" || name == "runuser") {
        for (std::size_t i = 1; i + 1 < w.size(); ++i) {
          if (w[i].text == "-c" || w[i].text == "--command") {
            hidden_if(w[i + 1].decoded);
            State own = state;
            return code(w[i + 1].text, own, depth + 1, input);
          }
        }
        break;
      } else if (name == "eval") {
        bool decoded = false;
        for (std::size_t i = 1; i < w.size(); ++i) decoded = decoded || w[i].decoded;
        hidden_if(decoded);
        return code(join(w, 1), state, depth + 1, input);
      } else if (name == "source" || name == ".") {
        for (std::size_t i = 1; i < w.size(); ++i) hidden_if(w[i].decoded);
        hidden_if(input.decoded && w.size() > 1 && (w[1].text == "/dev/stdin" || w[1].text == "-"));
        break;
      } else if (is_shell(name)) {
        return shell(w, state, depth, input);
      } else if (one_of(name, {"cmd", "cmd.exe", "powershell", "powershell.exe", "pwsh", "pwsh.exe"})) {
        // The other system's shells: the words after their switches ("/c", "-Command") are the command.
        std::size_t at = 1;
        while (at < w.size() && (w[at].text.starts_with('-') || w[at].text.starts_with('/'))) ++at;
        for (std::size_t i = at; i < w.size(); ++i) hidden_if(w[i].decoded);
        if (at >= w.size()) return {};
        State own = state;
        return code(join(w, at), own, depth + 1, input);
      } else if (is_interpreter(name)) {
        for (std::size_t i = 1; i < w.size(); ++i) hidden_if(w[i].decoded);
        hidden_if(input.decoded);  // decoded text on its input, read by the script or by -c code
        break;
      } else {
        break;
      }
      if (rest >= w.size()) return {};
      w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(rest));
    }
    if (w.empty()) return {};
    const std::string name = base_name(w[0].text);
    calls_.push_back({functions_.empty() ? std::string() : functions_.back(), w[0].text, spawns});
    if (name == "cd" || name == "pushd") {
      if (w.size() == 1) {
        state.cwd = context_.home;
      } else {
        state_cd(state, w[1]);
      }
    }
    if (name == "find") find_commands(w, state, depth, input);
    out_.commands.push_back(SimpleCommand{w, state.cwd});
    if (name == "echo") {
      std::size_t at = 1;
      bool escapes = false;
      while (at < w.size() && (w[at].text == "-n" || w[at].text == "-e" || w[at].text == "-E" || w[at].text == "-ne")) {
        escapes = escapes || w[at].text.find('e') != std::string::npos;
        ++at;
      }
      std::string text = join(w, at);
      if (escapes) {
        std::size_t i = 0;
        text += '\'';
        text = ansi_c_text(text, i);
      }
      bool dynamic = false;
      for (std::size_t i = at; i < w.size(); ++i) dynamic = dynamic || w[i].dynamic;
      return Flow{dynamic ? std::nullopt : std::optional<std::string>(text + "\n"), false};
    }
    if (name == "printf") {
      bool dynamic = false;
      for (std::size_t i = 1; i < w.size(); ++i) dynamic = dynamic || w[i].dynamic;
      return Flow{dynamic ? std::nullopt : printf_output(w, 1), false};
    }
    if (name == "pwd" && !state.cwd.empty()) return Flow{state.cwd + "\n", false};
    if (name == "cat" && w.size() == 1) return input;
    return Flow{std::nullopt, is_decoder(w) || ((name == "cat" || name == "tee") && input.decoded)};
  }

  Flow shell(const std::vector<ShellWord>& w, State& state, int depth, const Flow& input) {
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string& word = w[i].text;
      if (word == "-c" || (word.starts_with('-') && !word.starts_with("--") && word.find('c') != std::string::npos)) {
        if (i + 1 >= w.size()) return {};
        hidden_if(w[i + 1].decoded);
        State own;
        own.cwd = state.cwd;
        return code(w[i + 1].text, own, depth + 1, input);
      }
      if (word == "-o" || word == "+o" || word == "--rcfile" || word == "--init-file") {
        ++i;
        continue;
      }
      if (word.starts_with('-') || word.starts_with('+')) {
        if (word == "-s" || word == "-") break;
        continue;
      }
      // A script file: its text is not read here; one made by a decoder is code not seen.
      hidden_if(w[i].decoded);
      return {};
    }
    // The commands come from the input.
    hidden_if(input.decoded);
    if (input.output) {
      State own;
      own.cwd = state.cwd;
      return code(*input.output, own, depth + 1);
    }
    return {};
  }

  // The commands `find` runs for what it finds (-exec, -execdir, -ok, -okdir), each judged as a
  // command of its own with "{}" standing for the first folder it starts from.
  void find_commands(const std::vector<ShellWord>& w, State& state, int depth, const Flow& input) {
    std::string start;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i].text.starts_with('-') || w[i].text == "(" || w[i].text == "!") break;
      start = w[i].text;
      break;
    }
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (!one_of(w[i].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
      std::vector<ShellWord> command;
      std::size_t j = i + 1;
      for (; j < w.size() && w[j].text != ";" && w[j].text != "+"; ++j) {
        ShellWord word = w[j];
        for (std::size_t at; !start.empty() && (at = word.text.find("{}")) != std::string::npos;) {
          word.text.replace(at, 2, start);
        }
        command.push_back(std::move(word));
      }
      if (!command.empty()) (void)simple(std::move(command), state, depth + 1, input, false);
      i = j;
    }
  }

  void state_cd(State& state, const ShellWord& target) {
    if (target.dynamic || target.text == "-") {
      state.cwd.clear();
    } else if (target.text.starts_with('/')) {
      state.cwd = target.text;
    } else if (!state.cwd.empty()) {
      state.cwd = join_path(state.cwd, target.text);
    }
  }

  static std::vector<ShellWord> split_words(std::string_view text) {
    std::vector<ShellWord> out;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
      const std::size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
      if (i > start) out.push_back(ShellWord{std::string(text.substr(start, i - start))});
    }
    return out;
  }

  static std::string join(const std::vector<ShellWord>& w, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < w.size(); ++i) {
      if (i > from) out += ' ';
      out += w[i].text;
    }
    return out;
  }

  const ShellContext& context_;
  ParsedCommand& out_;
  std::set<std::string> defined_;
  std::vector<std::string> functions_;  // the functions whose bodies are being read, innermost last
  std::vector<std::tuple<std::string, std::string, bool>> calls_;  // caller ("" outside), callee, spawns
};

}  // namespace

ParsedCommand parse_shell_command(std::string_view text, const ShellContext& context) {
  ParsedCommand out;
  Walk walk(context, out);
  State state;
  state.cwd = context.cwd;
  (void)walk.code(text, state, 0);
  walk.finish();
  return out;
}

}  // namespace nivora::tools::system
