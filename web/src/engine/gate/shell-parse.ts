// A command line read as the shell reads it, for the permission card's check: the same reading as the
// core's screening (tools/system/shell_parse.cpp), and the same table of forms runs against both
// (tests/fixtures/command_forms.json). The command is split into the simple commands that may run
// (pipes, lists, subshells, groups, function bodies, command and process substitutions, `sh -c` and
// `eval` texts, what `find -exec` and `xargs` run), each with the wrapper programs that only run their
// arguments stripped and its words expanded where their value can be known ($HOME, ~, a variable set
// earlier in the line, the output of an `echo` or `printf`). Nothing runs here.

export interface ShellContext {
  /** The user's home folder written out; undefined when unknown. */
  home?: string;
  /** The user's name, for ~name. */
  user?: string;
  /** The absolute folder the command starts in. */
  cwd?: string;
}

export interface ShellWord {
  text: string;
  /** Holds a part whose value could not be known (which adds nothing to the text). */
  dynamic: boolean;
  /** Holds the output of a decoding program (base64 -d and the like). */
  decoded: boolean;
}

export interface SimpleCommand {
  words: ShellWord[];
  cwd: string;
}

export interface ParsedCommand {
  commands: SimpleCommand[];
  forkBomb: boolean;
  hiddenCode: boolean;
}

const MAX_DEPTH = 12;
const MAX_TEXT = 256 * 1024;
const MAX_NESTING = 64;
const MAX_GRAPH_STEPS = 1_000_000;

// ---- words ----------------------------------------------------------------------------------------

type PartKind = "literal" | "tilde" | "variable" | "command" | "process" | "unknown";
interface Part {
  kind: PartKind;
  text: string;
  quoted: boolean;
}
type WordAst = Part[];

const plain = (w: WordAst): string | null => {
  let text = "";
  for (const p of w) {
    if (p.kind !== "literal" || p.quoted) return null;
    text += p.text;
  }
  return text;
};

type TokenKind = "word" | "op" | "redirect" | "newline" | "end";
interface Token {
  kind: TokenKind;
  op: string;
  word: WordAst;
  heredoc: string;
}

const isNameStart = (c: string) => /^[A-Za-z_]$/.test(c);
const isNameChar = (c: string) => /^[A-Za-z0-9_]$/.test(c);
const isBlank = (c: string) => c === " " || c === "\t" || c === "\r";
const endsWord = (c: string) => isBlank(c) || c === "\n" || ";&|()<>".includes(c);

function skipToCloseParen(s: string, start: number): number {
  let depth = 1;
  let i = start;
  while (i < s.length) {
    const c = s[i];
    if (c === "\\") i += 2;
    else if (c === "'") {
      const close = s.indexOf("'", i + 1);
      i = close < 0 ? s.length : close + 1;
    } else if (c === '"') {
      i += 1;
      while (i < s.length && s[i] !== '"') i += s[i] === "\\" ? 2 : 1;
      i += 1;
    } else if (c === "(") {
      depth += 1;
      i += 1;
    } else if (c === ")") {
      depth -= 1;
      if (depth === 0) return i + 1;
      i += 1;
    } else i += 1;
  }
  return s.length;
}

function skipToCloseBrace(s: string, start: number): number {
  let depth = 1;
  let i = start;
  while (i < s.length) {
    const c = s[i];
    if (c === "\\") {
      i += 2;
      continue;
    }
    if (c === "{") depth += 1;
    if (c === "}") {
      depth -= 1;
      if (depth === 0) return i + 1;
    }
    i += 1;
  }
  return s.length;
}

/** $'…' with its escapes decoded, from `start` (after the opening quote); the text and the index after the closing quote. */
function ansiCText(s: string, start: number): [string, number] {
  let out = "";
  let i = start;
  const hex = (c: string | undefined) => (c !== undefined && /^[0-9a-fA-F]$/.test(c) ? parseInt(c, 16) : -1);
  while (i < s.length && s[i] !== "'") {
    if (s[i] !== "\\" || i + 1 >= s.length) {
      out += s[i];
      i += 1;
      continue;
    }
    const e = s[i + 1];
    i += 2;
    switch (e) {
      case "n":
        out += "\n";
        break;
      case "t":
        out += "\t";
        break;
      case "r":
        out += "\r";
        break;
      case "a":
        out += "\x07";
        break;
      case "b":
        out += "\b";
        break;
      case "e":
      case "E":
        out += "\x1b";
        break;
      case "x": {
        let value = 0;
        let digits = 0;
        while (digits < 2 && hex(s[i]) >= 0) {
          value = value * 16 + hex(s[i]);
          i += 1;
          digits += 1;
        }
        out += String.fromCharCode(value);
        break;
      }
      default:
        if (e >= "0" && e <= "7") {
          let value = e.charCodeAt(0) - 48;
          let digits = 1;
          while (digits < 3 && i < s.length && s[i] >= "0" && s[i] <= "7") {
            value = value * 8 + (s.charCodeAt(i) - 48);
            i += 1;
            digits += 1;
          }
          out += String.fromCharCode(value);
        } else out += e;
    }
  }
  return [out, i + 1];
}

const OPERATORS = ["&>>", "<<<", "<<-", "&&", "||", ";;", "|&", "&>", ">>", "<<", "<>", ">&", "<&", ">|", ";", "&", "|", "(", ")", "<", ">"];

class Lexer {
  private i = 0;
  constructor(private readonly s: string) {}

  tokens(): Token[] {
    const s = this.s;
    const out: Token[] = [];
    let pending: { index: number; delimiter: string; stripTabs: boolean }[] = [];
    for (;;) {
      this.skipBlanks();
      if (this.i >= s.length) break;
      const c = s[this.i];
      if (c === "#") {
        while (this.i < s.length && s[this.i] !== "\n") this.i += 1;
        continue;
      }
      if (c === "\n") {
        this.i += 1;
        out.push({ kind: "newline", op: "\n", word: [], heredoc: "" });
        for (const p of pending) out[p.index].heredoc = this.readHeredoc(p.delimiter, p.stripTabs);
        pending = [];
        continue;
      }
      if ((c === "<" || c === ">") && s[this.i + 1] === "(") {
        out.push({ kind: "word", op: "", word: this.readWord(), heredoc: "" });
        continue;
      }
      const op = OPERATORS.find((candidate) => s.startsWith(candidate, this.i));
      if (op !== undefined) {
        this.i += op.length;
        const redirect = /[<>]/.test(op);
        out.push({ kind: redirect ? "redirect" : "op", op, word: [], heredoc: "" });
        if (redirect) {
          this.skipBlanks();
          if (this.i < s.length && !endsWord(s[this.i])) out[out.length - 1].word = this.readWord();
          if (op === "<<" || op === "<<-") {
            const delimiter = out[out.length - 1].word.map((p) => p.text).join("");
            pending.push({ index: out.length - 1, delimiter, stripTabs: op === "<<-" });
          }
        }
        continue;
      }
      const word = this.readWord();
      const text = plain(word);
      if (this.i < s.length && (s[this.i] === "<" || s[this.i] === ">") && text !== null && /^[0-9]+$/.test(text)) continue;
      out.push({ kind: "word", op: "", word, heredoc: "" });
    }
    for (const p of pending) out[p.index].heredoc = this.readHeredoc(p.delimiter, p.stripTabs);
    out.push({ kind: "end", op: "", word: [], heredoc: "" });
    return out;
  }

  private skipBlanks() {
    const s = this.s;
    while (this.i < s.length) {
      if (isBlank(s[this.i])) this.i += 1;
      else if (s[this.i] === "\\" && s[this.i + 1] === "\n") this.i += 2;
      else break;
    }
  }

  private readHeredoc(delimiter: string, stripTabs: boolean): string {
    const s = this.s;
    let body = "";
    while (this.i < s.length) {
      const newline = s.indexOf("\n", this.i);
      let line = s.slice(this.i, newline < 0 ? s.length : newline);
      this.i = newline < 0 ? s.length : newline + 1;
      if (stripTabs) line = line.replace(/^\t+/, "");
      if (line === delimiter) break;
      body += `${line}\n`;
    }
    return body;
  }

  private addLiteral(w: WordAst, text: string, quoted: boolean) {
    const last = w[w.length - 1];
    if (last !== undefined && last.kind === "literal" && last.quoted === quoted) last.text += text;
    else w.push({ kind: "literal", text, quoted });
  }

  private readDollar(w: WordAst, quoted: boolean) {
    const s = this.s;
    if (this.i >= s.length) return this.addLiteral(w, "$", quoted);
    const c = s[this.i];
    if (c === "(") {
      if (s[this.i + 1] === "(") {
        this.i = skipToCloseParen(s, this.i + 1);
        if (s[this.i] === ")") this.i += 1;
        w.push({ kind: "unknown", text: "", quoted });
        return;
      }
      const start = this.i + 1;
      this.i = skipToCloseParen(s, start);
      const end = this.i > start && s[this.i - 1] === ")" ? this.i - 1 : this.i;
      w.push({ kind: "command", text: s.slice(start, end), quoted });
      return;
    }
    if (c === "{") {
      const start = this.i + 1;
      this.i = skipToCloseBrace(s, start);
      const end = this.i > start && s[this.i - 1] === "}" ? this.i - 1 : this.i;
      w.push({ kind: "variable", text: s.slice(start, end), quoted });
      return;
    }
    if (isNameStart(c)) {
      const start = this.i;
      while (this.i < s.length && isNameChar(s[this.i])) this.i += 1;
      w.push({ kind: "variable", text: s.slice(start, this.i), quoted });
      return;
    }
    if (/[0-9@*#?$!-]/.test(c)) {
      this.i += 1;
      w.push({ kind: "unknown", text: "", quoted });
      return;
    }
    this.addLiteral(w, "$", quoted);
  }

  private readBackquote(w: WordAst, quoted: boolean) {
    const s = this.s;
    let inner = "";
    while (this.i < s.length && s[this.i] !== "`") {
      if (s[this.i] === "\\" && this.i + 1 < s.length && "`\\$".includes(s[this.i + 1])) {
        inner += s[this.i + 1];
        this.i += 2;
      } else {
        inner += s[this.i];
        this.i += 1;
      }
    }
    this.i += 1;
    w.push({ kind: "command", text: inner, quoted });
  }

  private readDoubleQuoted(w: WordAst) {
    const s = this.s;
    this.addLiteral(w, "", true);
    while (this.i < s.length && s[this.i] !== '"') {
      const c = s[this.i];
      if (c === "\\" && this.i + 1 < s.length) {
        const e = s[this.i + 1];
        if (e === "\n") this.i += 2;
        else if ('"\\$`'.includes(e)) {
          this.addLiteral(w, e, true);
          this.i += 2;
        } else {
          this.addLiteral(w, "\\", true);
          this.i += 1;
        }
      } else if (c === "$") {
        this.i += 1;
        this.readDollar(w, true);
      } else if (c === "`") {
        this.i += 1;
        this.readBackquote(w, true);
      } else {
        this.addLiteral(w, c, true);
        this.i += 1;
      }
    }
    this.i += 1;
  }

  private readWord(): WordAst {
    const s = this.s;
    const w: WordAst = [];
    if ((s[this.i] === "<" || s[this.i] === ">") && s[this.i + 1] === "(") {
      const start = this.i + 2;
      this.i = skipToCloseParen(s, start);
      const end = this.i > start && s[this.i - 1] === ")" ? this.i - 1 : this.i;
      w.push({ kind: "process", text: s.slice(start, end), quoted: false });
      return w;
    }
    if (s[this.i] === "~") {
      this.i += 1;
      const start = this.i;
      while (this.i < s.length && /[A-Za-z0-9_.-]/.test(s[this.i])) this.i += 1;
      w.push({ kind: "tilde", text: s.slice(start, this.i), quoted: false });
    }
    // A path of the other system ("C:\Users\me", "%USERPROFILE%\*") keeps its backslashes.
    let windowsPath = false;
    while (this.i < s.length && !endsWord(s[this.i])) {
      const c = s[this.i];
      if (c === "\\" && !windowsPath && w.length === 1 && w[0].kind === "literal" && !w[0].quoted) {
        const t = w[0].text;
        windowsPath = (t.length === 2 && t[1] === ":" && isNameStart(t[0])) || (t.length > 2 && t.startsWith("%") && t.endsWith("%"));
      }
      if (c === "\\" && windowsPath) {
        this.addLiteral(w, "\\", false);
        this.i += 1;
      } else if (c === "\\") {
        if (s[this.i + 1] === "\n") this.i += 2;
        else if (this.i + 1 < s.length) {
          this.addLiteral(w, s[this.i + 1], true);
          this.i += 2;
        } else this.i += 1;
      } else if (c === "'") {
        const close = s.indexOf("'", this.i + 1);
        const end = close < 0 ? s.length : close;
        this.addLiteral(w, s.slice(this.i + 1, end), true);
        this.i = end + 1;
      } else if (c === '"') {
        this.i += 1;
        this.readDoubleQuoted(w);
      } else if (c === "$" && s[this.i + 1] === "'") {
        const [text, next] = ansiCText(s, this.i + 2);
        this.addLiteral(w, text, true);
        this.i = next;
      } else if (c === "$" && s[this.i + 1] === '"') {
        this.i += 2;
        this.readDoubleQuoted(w);
      } else if (c === "$") {
        this.i += 1;
        this.readDollar(w, false);
      } else if (c === "`") {
        this.i += 1;
        this.readBackquote(w, false);
      } else {
        this.addLiteral(w, c, false);
        this.i += 1;
      }
    }
    this.i = Math.min(this.i, s.length);
    return w;
  }
}

// ---- syntax ---------------------------------------------------------------------------------------

interface Pipeline {
  stages: Command[];
  background: boolean;
}
interface List {
  items: Pipeline[];
}
interface Redirect {
  op: string;
  target: WordAst;
  heredoc: string;
}
interface Command {
  kind: "simple" | "subshell" | "group" | "function";
  words: WordAst[];
  redirects: Redirect[];
  body?: List;
  name: string;
}

type Stop = "none" | "paren" | "brace";
const LEADING = ["if", "then", "else", "elif", "while", "until", "do", "!"];
const CLOSING = ["fi", "done", "esac"];

class Parser {
  private at = 0;
  private nesting = 0;
  tooDeep = false;
  constructor(private readonly t: Token[]) {}

  parse(): List {
    return this.list("none");
  }

  private peek(offset = 0): Token {
    return this.t[Math.min(this.at + offset, this.t.length - 1)];
  }
  private atEnd() {
    return this.peek().kind === "end";
  }
  private isOp(op: string, offset = 0) {
    const t = this.peek(offset);
    return t.kind === "op" && t.op === op;
  }
  private isWord(text: string) {
    const t = this.peek();
    return t.kind === "word" && plain(t.word) === text;
  }
  private skipNewlines() {
    while (this.peek().kind === "newline") this.at += 1;
  }

  private list(stop: Stop): List {
    const out: List = { items: [] };
    while (!this.atEnd()) {
      const t = this.peek();
      if (t.kind === "newline" || (t.kind === "op" && [";", ";;", "&&", "||", "&"].includes(t.op))) {
        this.at += 1;
        continue;
      }
      if (this.isOp(")")) {
        if (stop === "paren") return out;
        this.at += 1;
        continue;
      }
      if (stop === "brace" && this.isWord("}")) return out;
      if (t.kind === "op" && t.op !== "(") {
        this.at += 1;
        continue;
      }
      const p = this.pipeline(stop);
      if (this.isOp("&")) {
        p.background = true;
        this.at += 1;
      }
      if (p.stages.length > 0) out.items.push(p);
    }
    return out;
  }

  private pipeline(stop: Stop): Pipeline {
    const p: Pipeline = { stages: [], background: false };
    for (;;) {
      const c = this.command(stop);
      if (c !== null) p.stages.push(c);
      if (this.isOp("|") || this.isOp("|&")) {
        this.at += 1;
        this.skipNewlines();
        continue;
      }
      return p;
    }
  }

  private command(stop: Stop): Command | null {
    if (this.nesting > MAX_NESTING) {
      this.tooDeep = true;
      this.at = this.t.length - 1;
      return null;
    }
    this.nesting += 1;
    const c = this.commandAtDepth(stop);
    this.nesting -= 1;
    return c;
  }

  private commandAtDepth(stop: Stop): Command | null {
    for (;;) {
      let skipped = false;
      for (const word of LEADING) {
        if (this.isWord(word)) {
          this.at += 1;
          skipped = true;
        }
      }
      for (const word of CLOSING) {
        if (this.isWord(word)) {
          this.at += 1;
          return null;
        }
      }
      if (this.isWord("for") || this.isWord("select") || this.isWord("case")) {
        const isCase = this.isWord("case");
        this.at += 1;
        while (!this.atEnd() && this.peek().kind !== "newline" && !this.isOp(";")) {
          const isIn = this.isWord("in");
          this.at += 1;
          if (isIn && isCase) break;
        }
        return null;
      }
      if (!skipped) break;
    }
    if (this.isOp("(")) {
      this.at += 1;
      const c: Command = { kind: "subshell", words: [], redirects: [], body: this.list("paren"), name: "" };
      if (this.isOp(")")) this.at += 1;
      this.readRedirects(c);
      return c;
    }
    if (this.isWord("{")) {
      this.at += 1;
      const c: Command = { kind: "group", words: [], redirects: [], body: this.list("brace"), name: "" };
      if (this.isWord("}")) this.at += 1;
      this.readRedirects(c);
      return c;
    }
    if (this.isWord("function") && this.peek(1).kind === "word") {
      this.at += 1;
      const name = this.peek()
        .word.map((p) => p.text)
        .join("");
      this.at += 1;
      if (this.isOp("(") && this.isOp(")", 1)) this.at += 2;
      return this.func(name, stop);
    }
    const head = this.peek();
    const headText = head.kind === "word" ? plain(head.word) : null;
    if (headText !== null && this.isOp("(", 1) && this.isOp(")", 2)) {
      this.at += 3;
      return this.func(headText, stop);
    }
    const c: Command = { kind: "simple", words: [], redirects: [], name: "" };
    while (!this.atEnd()) {
      const t = this.peek();
      if (t.kind === "word") {
        if (stop === "brace" && c.words.length === 0 && this.isWord("}")) break;
        c.words.push(t.word);
        this.at += 1;
      } else if (t.kind === "redirect") {
        c.redirects.push({ op: t.op, target: t.word, heredoc: t.heredoc });
        this.at += 1;
      } else break;
    }
    if (c.words.length === 0 && c.redirects.length === 0) return null;
    return c;
  }

  private func(name: string, stop: Stop): Command {
    this.skipNewlines();
    const body = this.isOp("(") || this.isWord("{") ? this.command(stop) : null;
    return { kind: "function", words: [], redirects: [], body: { items: body === null ? [] : [{ stages: [body], background: false }] }, name };
  }

  private readRedirects(c: Command) {
    while (this.peek().kind === "redirect") {
      const t = this.peek();
      c.redirects.push({ op: t.op, target: t.word, heredoc: t.heredoc });
      this.at += 1;
    }
  }
}

// ---- the walk -------------------------------------------------------------------------------------

const baseName = (word: string) => word.slice(word.lastIndexOf("/") + 1);
const SHELLS = new Set(["sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "fish", "rbash"]);
const OTHER_SHELLS = new Set(["cmd", "cmd.exe", "powershell", "powershell.exe", "pwsh", "pwsh.exe"]);
const isInterpreter = (name: string) => SHELLS.has(name) || name.startsWith("python") || ["perl", "ruby", "node", "nodejs", "php", "lua"].includes(name);

function isDecoder(words: ShellWord[]): boolean {
  const name = baseName(words[0].text);
  const has = (flags: string[]) =>
    words
      .slice(1)
      .some(({ text }) =>
        flags.some((flag) => text === flag || (flag.length === 2 && text.length > 2 && text[0] === "-" && text[1] !== "-" && text.includes(flag[1]))),
      );
  if (["base64", "base32", "basenc"].includes(name)) return has(["-d", "--decode", "-D"]);
  if (name === "xxd") return has(["-r", "-revert"]);
  if (name === "openssl") return has(["-d", "-base64", "-a", "base64"]);
  if (["gzip", "bzip2", "xz", "zstd", "lzma", "brotli"].includes(name)) return has(["-d", "--decompress"]);
  return ["uudecode", "gunzip", "zcat", "bunzip2", "bzcat", "unxz", "xzcat", "unzstd", "zstdcat", "rev", "tr", "rot13"].includes(name);
}

interface Flow {
  output: string | null;
  decoded: boolean;
}
const NO_FLOW: Flow = { output: null, decoded: false };
interface State {
  variables: Map<string, string>;
  cwd: string;
}
const copyState = (s: State): State => ({ variables: new Map(s.variables), cwd: s.cwd });

const joinPath = (base: string, path: string) => (path.startsWith("/") || base === "" ? path : base.endsWith("/") ? base + path : `${base}/${path}`);
const join = (w: ShellWord[], from: number) =>
  w
    .slice(from)
    .map((word) => word.text)
    .join(" ");
const word = (text: string, dynamic = false, decoded = false): ShellWord => ({ text, dynamic, decoded });
const splitWords = (text: string) =>
  text
    .split(/[ \t\n]+/)
    .filter((piece) => piece !== "")
    .map((piece) => word(piece));

function unescape(text: string): string {
  return ansiCText(`${text}'`, 0)[0];
}

function printfOutput(w: ShellWord[], first: number): string | null {
  if (first >= w.length) return null;
  const format = unescape(w[first].text);
  let out = "";
  let arg = first + 1;
  for (let i = 0; i < format.length; i += 1) {
    if (format[i] !== "%") {
      out += format[i];
      continue;
    }
    if (format[i + 1] === "%") {
      out += "%";
      i += 1;
      continue;
    }
    if (format[i + 1] === "s" || format[i + 1] === "b") {
      if (arg < w.length) out += format[i + 1] === "b" ? unescape(w[arg].text) : w[arg].text;
      arg += 1;
      i += 1;
      continue;
    }
    return null;
  }
  if (arg < w.length && format.includes("%")) {
    const rest = printfOutput([...w.slice(0, first + 1), ...w.slice(arg)], first);
    if (rest === null) return null;
    out += rest;
  }
  return out;
}

function skipOptions(w: ShellWord[], start: number, withValue: string[]): number {
  let at = start;
  while (at < w.length) {
    const text = w[at].text;
    if (text === "--") return at + 1;
    if (!text.startsWith("-") || text === "-") return at;
    if (withValue.includes(text) && (!text.startsWith("--") || !text.includes("="))) {
      at += 2;
      continue;
    }
    at += 1;
  }
  return at;
}

class Walk {
  private readonly defined = new Set<string>();
  private readonly functions: string[] = [];
  private readonly calls: [string, string, boolean][] = [];
  constructor(
    private readonly context: ShellContext,
    private readonly out: ParsedCommand,
  ) {}

  code(text: string, state: State, depth: number, input: Flow = NO_FLOW): Flow {
    if (depth > MAX_DEPTH || text.length > MAX_TEXT) {
      this.out.hiddenCode = true;
      return NO_FLOW;
    }
    const parser = new Parser(new Lexer(text).tokens());
    const parsed = parser.parse();
    if (parser.tooDeep) this.out.hiddenCode = true;
    return this.list(parsed, state, depth, input);
  }

  finish() {
    // A fork bomb: a function reached from the command that calls itself again (directly or through
    // others) by a call that starts a process of its own; the walks are bounded as the core's are.
    const next = new Map<string, string[]>();
    for (const [caller, callee] of this.calls) {
      if (!this.defined.has(callee)) continue;
      const list = next.get(caller) ?? [];
      list.push(callee);
      next.set(caller, list);
    }
    let budget = MAX_GRAPH_STEPS;
    const walkFrom = (start: string, seen: Set<string>) => {
      const stack = [start];
      while (stack.length > 0) {
        for (const callee of next.get(stack.pop() as string) ?? []) {
          if (budget === 0) {
            this.out.hiddenCode = true;
            return;
          }
          budget -= 1;
          if (!seen.has(callee)) {
            seen.add(callee);
            stack.push(callee);
          }
        }
      }
    };
    const reached = new Set<string>();
    walkFrom("", reached);
    const checked = new Set<string>();
    for (const [caller, callee, spawns] of this.calls) {
      if (!spawns || caller === "" || !reached.has(caller) || !this.defined.has(callee)) continue;
      const key = `${caller}\u0000${callee}`;
      if (checked.has(key)) continue;
      checked.add(key);
      const seen = new Set([callee]);
      if (callee !== caller) walkFrom(callee, seen);
      if (seen.has(caller)) {
        this.out.forkBomb = true;
        return;
      }
      if (this.out.hiddenCode) return;
    }
  }

  private list(l: List, state: State, depth: number, input: Flow): Flow {
    let last = NO_FLOW;
    for (const p of l.items) last = this.pipeline(p, state, depth, input);
    return last;
  }

  private pipeline(p: Pipeline, state: State, depth: number, input: Flow): Flow {
    let flow = input;
    const spawns = p.background || p.stages.length > 1;
    let decoded = input.decoded;
    for (const stage of p.stages) {
      const used = p.stages.length > 1 ? copyState(state) : state;
      flow = this.command(stage, used, depth, { output: flow.output, decoded }, spawns);
      decoded = decoded || flow.decoded;
    }
    return { output: flow.output, decoded };
  }

  private command(c: Command, state: State, depth: number, input: Flow, spawns: boolean): Flow {
    if (depth > MAX_DEPTH) {
      this.out.hiddenCode = true;
      return NO_FLOW;
    }
    if (c.kind === "subshell") return this.list(c.body as List, copyState(state), depth + 1, this.withRedirects(c, state, depth, input));
    if (c.kind === "group") return this.list(c.body as List, state, depth + 1, this.withRedirects(c, state, depth, input));
    if (c.kind === "function") {
      this.defined.add(c.name);
      this.functions.push(c.name);
      this.list(c.body as List, copyState(state), depth + 1, NO_FLOW);
      this.functions.pop();
      return NO_FLOW;
    }
    let first = 0;
    const assigned = new Map<string, string>();
    for (; first < c.words.length; first += 1) {
      const parts = c.words[first];
      const head = parts[0];
      if (head === undefined || head.kind !== "literal" || head.quoted) break;
      const eq = head.text.indexOf("=");
      if (eq <= 0 || !/^[A-Za-z_][A-Za-z0-9_]*$/.test(head.text.slice(0, eq))) break;
      const value: WordAst = [{ ...head, text: head.text.slice(eq + 1) }, ...parts.slice(1)];
      const fields = this.expand(value, state, depth, false);
      assigned.set(head.text.slice(0, eq), fields.length === 0 ? "" : fields[0].text);
    }
    if (first === c.words.length) {
      for (const [name, value] of assigned) state.variables.set(name, value);
      for (const r of c.redirects) this.expand(r.target, state, depth, false);
      return NO_FLOW;
    }
    const words: ShellWord[] = [];
    for (let i = first; i < c.words.length; i += 1) words.push(...this.expand(c.words[i], state, depth, true));
    const flowIn = this.withRedirects(c, state, depth, input);
    if (words.length === 0) return NO_FLOW;
    return this.simple(words, state, depth, flowIn, spawns);
  }

  private withRedirects(c: Command, state: State, depth: number, input: Flow): Flow {
    let flow = input;
    for (const r of c.redirects) {
      if (r.op === "<<" || r.op === "<<-") {
        flow = { output: r.heredoc, decoded: false };
        continue;
      }
      const target = this.expand(r.target, state, depth, false);
      if (r.op === "<<<") {
        const first = target[0];
        flow = { output: first === undefined ? "" : first.dynamic ? null : `${first.text}\n`, decoded: first !== undefined && first.decoded };
      } else if (r.op === "<" && target.length > 0) {
        flow = { output: null, decoded: target[0].decoded };
      }
    }
    return flow;
  }

  private lookup(name: string, state: State): string | null {
    const set = state.variables.get(name);
    if (set !== undefined) return set;
    if (name === "HOME" && this.context.home) return this.context.home;
    if (name === "PWD" && state.cwd !== "") return state.cwd;
    return null;
  }

  private variable(expression: string, state: State): { value: string; known: boolean } {
    let end = 0;
    while (end < expression.length && isNameChar(expression[end])) end += 1;
    const name = expression.slice(0, end);
    const rest = expression.slice(end);
    const value = name === "" ? null : this.lookup(name, state);
    if (rest === "") return { value: value ?? "", known: value !== null };
    for (const op of [":-", ":=", "-", "="]) {
      if (!rest.startsWith(op)) continue;
      const fallback = rest.slice(op.length);
      if (/[$`]/.test(fallback)) return { value: value ?? "", known: false };
      const use = op.startsWith(":") ? (value ?? "") === "" : value === null;
      return { value: use ? fallback : (value as string), known: true };
    }
    return { value: "", known: false };
  }

  private expand(w: WordAst, state: State, depth: number, split: boolean): ShellWord[] {
    const fields: ShellWord[] = [];
    let current = word("");
    let started = false;
    const append = (value: string, quoted: boolean) => {
      if (quoted || !split) {
        current.text += value;
        started = started || quoted;
        return;
      }
      let i = 0;
      while (i < value.length) {
        if (value[i] === " " || value[i] === "\t" || value[i] === "\n") {
          if (started || current.text !== "") fields.push(current);
          current = word("");
          started = false;
          while (i < value.length && (value[i] === " " || value[i] === "\t" || value[i] === "\n")) i += 1;
          continue;
        }
        current.text += value[i];
        i += 1;
        started = true;
      }
    };
    for (const part of w) {
      switch (part.kind) {
        case "literal":
          current.text += part.text;
          started = true;
          break;
        case "tilde":
          current.text += part.text === "" || (this.context.user && part.text === this.context.user) ? this.context.home || "~" : `~${part.text}`;
          started = true;
          break;
        case "variable": {
          const { value, known } = this.variable(part.text, state);
          if (!known) current.dynamic = true;
          append(value, part.quoted);
          break;
        }
        case "command": {
          const flow = this.code(part.text, copyState(state), depth + 1);
          if (flow.decoded) current.decoded = true;
          if (flow.output !== null) append(flow.output.replace(/\n+$/, ""), part.quoted);
          else {
            current.dynamic = true;
            started = true;
          }
          break;
        }
        case "process": {
          const flow = this.code(part.text, copyState(state), depth + 1);
          if (flow.decoded) current.decoded = true;
          current.text += "/dev/fd/63";
          started = true;
          break;
        }
        case "unknown":
          current.dynamic = true;
          started = true;
          break;
      }
    }
    if (started || current.text !== "" || current.dynamic) fields.push(current);
    return fields;
  }

  private hiddenIf(decoded: boolean) {
    if (decoded) this.out.hiddenCode = true;
  }

  private simple(words: ShellWord[], state: State, depth: number, input: Flow, spawns: boolean): Flow {
    let w = words;
    for (let guard = 0; guard < 64 && w.length > 0; guard += 1) {
      if (w[0].decoded) this.out.hiddenCode = true;
      const name = baseName(w[0].text);
      let rest = 0;
      if (name === "sudo") {
        rest = skipOptions(w, 1, [
          "-u",
          "-g",
          "-p",
          "-C",
          "-D",
          "-h",
          "-r",
          "-t",
          "-U",
          "-T",
          "-R",
          "--user",
          "--group",
          "--prompt",
          "--chdir",
          "--host",
          "--role",
          "--type",
          "--other-user",
        ]);
      } else if (name === "doas") {
        rest = skipOptions(w, 1, ["-u", "-C"]);
      } else if (name === "env") {
        rest = 1;
        while (rest < w.length) {
          const text = w[rest].text;
          if (text === "--") {
            rest += 1;
            break;
          }
          if (text === "-S" || text === "--split-string") {
            if (rest + 1 >= w.length) break;
            return this.code(`${w[rest + 1].text} ${join(w, rest + 2)}`, copyState(state), depth + 1, input);
          }
          if (text === "-C" || text === "--chdir") {
            if (rest + 1 < w.length) this.cd(state, w[rest + 1]);
            rest += 2;
            continue;
          }
          if (text === "-u" || text === "--unset") {
            rest += 2;
            continue;
          }
          if (text.startsWith("-") || text.indexOf("=") > 0) {
            rest += 1;
            continue;
          }
          break;
        }
      } else if (name === "nice") {
        rest = skipOptions(w, 1, ["-n", "--adjustment"]);
      } else if (name === "ionice") {
        rest = skipOptions(w, 1, ["-c", "-n", "-p", "-P", "-u", "--class", "--classdata"]);
      } else if (name === "timeout") {
        rest = skipOptions(w, 1, ["-s", "-k", "--signal", "--kill-after"]);
        if (rest < w.length) rest += 1;
      } else if (["nohup", "builtin", "setsid", "time", "stdbuf", "chrt", "taskset", "unbuffer"].includes(name)) {
        rest = skipOptions(w, 1, ["-i", "-o", "-e", "-p", "-f"]);
        if ((name === "chrt" || name === "taskset") && rest < w.length) rest += 1;
      } else if (name === "exec") {
        rest = skipOptions(w, 1, ["-a"]);
      } else if (name === "command") {
        rest = 1;
        while (rest < w.length && w[rest].text.startsWith("-")) {
          if (/[vV]/.test(w[rest].text)) return NO_FLOW;
          rest += 1;
        }
      } else if (name === "busybox") {
        rest = 1;
      } else if (name === "xargs") {
        rest = skipOptions(w, 1, [
          "-n",
          "-L",
          "-P",
          "-I",
          "-d",
          "-E",
          "-a",
          "-s",
          "--max-args",
          "--max-lines",
          "--max-procs",
          "--delimiter",
          "--arg-file",
          "--max-chars",
        ]);
        if (rest >= w.length) return NO_FLOW;
        const command = w.slice(rest);
        if (input.output !== null) command.push(...splitWords(input.output));
        else command.push(word("", true, input.decoded));
        w = command;
        continue;
      } else if (name === "watch") {
        rest = skipOptions(w, 1, ["-n", "-d", "--interval"]);
        if (rest < w.length) return this.code(join(w, rest), copyState(state), depth + 1, input);
        return NO_FLOW;
      } else if (name === "su" || name === "runuser") {
        for (let i = 1; i + 1 < w.length; i += 1) {
          if (w[i].text === "-c" || w[i].text === "--command") {
            this.hiddenIf(w[i + 1].decoded);
            return this.code(w[i + 1].text, copyState(state), depth + 1, input);
          }
        }
        break;
      } else if (name === "eval") {
        this.hiddenIf(w.slice(1).some((item) => item.decoded));
        return this.code(join(w, 1), state, depth + 1, input);
      } else if (name === "source" || name === ".") {
        for (const item of w.slice(1)) this.hiddenIf(item.decoded);
        this.hiddenIf(input.decoded && w.length > 1 && (w[1].text === "/dev/stdin" || w[1].text === "-"));
        break;
      } else if (SHELLS.has(name)) {
        return this.shell(w, state, depth, input);
      } else if (OTHER_SHELLS.has(name)) {
        let at = 1;
        while (at < w.length && (w[at].text.startsWith("-") || w[at].text.startsWith("/"))) at += 1;
        for (const item of w.slice(at)) this.hiddenIf(item.decoded);
        if (at >= w.length) return NO_FLOW;
        return this.code(join(w, at), copyState(state), depth + 1, input);
      } else if (isInterpreter(name)) {
        for (const item of w.slice(1)) this.hiddenIf(item.decoded);
        this.hiddenIf(input.decoded);
        break;
      } else {
        break;
      }
      if (rest >= w.length) return NO_FLOW;
      w = w.slice(rest);
    }
    if (w.length === 0) return NO_FLOW;
    const name = baseName(w[0].text);
    this.calls.push([this.functions[this.functions.length - 1] ?? "", w[0].text, spawns]);
    if (name === "cd" || name === "pushd") {
      if (w.length === 1) state.cwd = this.context.home ?? "";
      else this.cd(state, w[1]);
    }
    if (name === "find") this.findCommands(w, state, depth, input);
    this.out.commands.push({ words: w, cwd: state.cwd });
    if (name === "echo") {
      let at = 1;
      let escapes = false;
      while (at < w.length && ["-n", "-e", "-E", "-ne"].includes(w[at].text)) {
        escapes = escapes || w[at].text.includes("e");
        at += 1;
      }
      let text = join(w, at);
      if (escapes) text = unescape(text);
      const dynamic = w.slice(at).some((item) => item.dynamic);
      return { output: dynamic ? null : `${text}\n`, decoded: false };
    }
    if (name === "printf") {
      const dynamic = w.slice(1).some((item) => item.dynamic);
      return { output: dynamic ? null : printfOutput(w, 1), decoded: false };
    }
    if (name === "pwd" && state.cwd !== "") return { output: `${state.cwd}\n`, decoded: false };
    if (name === "cat" && w.length === 1) return input;
    return { output: null, decoded: isDecoder(w) || ((name === "cat" || name === "tee") && input.decoded) };
  }

  private shell(w: ShellWord[], state: State, depth: number, input: Flow): Flow {
    for (let i = 1; i < w.length; i += 1) {
      const text = w[i].text;
      if (text === "-c" || (text.startsWith("-") && !text.startsWith("--") && text.includes("c"))) {
        if (i + 1 >= w.length) return NO_FLOW;
        this.hiddenIf(w[i + 1].decoded);
        return this.code(w[i + 1].text, { variables: new Map(), cwd: state.cwd }, depth + 1, input);
      }
      if (["-o", "+o", "--rcfile", "--init-file"].includes(text)) {
        i += 1;
        continue;
      }
      if (text.startsWith("-") || text.startsWith("+")) {
        if (text === "-s" || text === "-") break;
        continue;
      }
      this.hiddenIf(w[i].decoded);
      return NO_FLOW;
    }
    this.hiddenIf(input.decoded);
    if (input.output !== null) return this.code(input.output, { variables: new Map(), cwd: state.cwd }, depth + 1);
    return NO_FLOW;
  }

  private findCommands(w: ShellWord[], state: State, depth: number, input: Flow) {
    let start = "";
    for (let i = 1; i < w.length; i += 1) {
      if (w[i].text.startsWith("-") || w[i].text === "(" || w[i].text === "!") break;
      start = w[i].text;
      break;
    }
    for (let i = 1; i < w.length; i += 1) {
      if (!["-exec", "-execdir", "-ok", "-okdir"].includes(w[i].text)) continue;
      const command: ShellWord[] = [];
      let j = i + 1;
      for (; j < w.length && w[j].text !== ";" && w[j].text !== "+"; j += 1) {
        command.push({ ...w[j], text: start === "" ? w[j].text : w[j].text.split("{}").join(start) });
      }
      if (command.length > 0) this.simple(command, state, depth + 1, input, false);
      i = j;
    }
  }

  private cd(state: State, target: ShellWord) {
    if (target.dynamic || target.text === "-") state.cwd = "";
    else if (target.text.startsWith("/")) state.cwd = target.text;
    else if (state.cwd !== "") state.cwd = joinPath(state.cwd, target.text);
  }
}

export function parseShellCommand(text: string, context: ShellContext): ParsedCommand {
  const out: ParsedCommand = { commands: [], forkBomb: false, hiddenCode: false };
  const walk = new Walk(context, out);
  walk.code(text, { variables: new Map(), cwd: context.cwd ?? "" }, 0);
  walk.finish();
  return out;
}
