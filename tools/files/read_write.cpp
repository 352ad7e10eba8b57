// read_file, write_file and edit_file.
#include <sys/stat.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/backup.hpp"
#include "tools/files/common.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/paths.hpp"
#include "tools/staged_write.hpp"

namespace nivora::tools::files {
namespace {

// Reads, writes and edits text files held whole in memory. Reading decodes the bytes and can
// return a range of lines, while editing demands valid UTF-8 and works on the text as stored. Both
// writers assemble the complete new contents first and then pass write_staged a callback that
// fills the descriptor it gives them. An edit that fails therefore returns before anything is
// written, and the backup value from write_staged goes into the result.
constexpr std::uint64_t kReadLimit = 5ULL * 1024 * 1024;

// Lines end at LF; a CR right before it goes with the terminator; no empty line after a final terminator.
std::vector<std::string_view> collect_lines(std::string_view text) {
  // The views point into `text`, so its buffer must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // The start check keeps an empty line from looking at the byte before it, which for the first
    // line would lie outside the text. "a\r\n\nb" yields "a", "" and "b".
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// Windows PowerShell reads a script without a byte order mark in the legacy code page, which
// garbles non-ASCII text. The extension is compared in lower case, and a name that is only ".ps1"
// does not count as having one.
bool needs_bom(const std::filesystem::path& path) {
  const std::string name = last_component(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = base::ascii_lower(name.substr(dot + 1));
  if (!base::is_valid_utf8(ext)) return false;
  return ext == "ps1" || ext == "psm1" || ext == "psd1";
}

// Replaces from left to right without rescanning inserted text, so "a" to "aa" terminates. `from`
// must not be empty, or the position would never advance; edit_file rejects an empty old before
// calling.
std::string replace_all_of(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// Skips past each hit just as replace_all_of does, so the count equals the replacements made: "aa"
// occurs once in "aaa". The needle must not be empty here either.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace

ToolResult read_file(const Json& args) {
  auto path = required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Checked from the stat, before the contents are loaded into memory.
  if (size > kReadLimit) return std::unexpected(base::too_large("Файл больше лимита 5 МБ"));
  auto bytes = read_whole_file(*path);
  if (!bytes) return std::unexpected("Не удалось прочитать файл: " + bytes.error());
  DecodedText decoded = decode_text(*bytes);
  Json reply;
  reply["path"] = path_text(*path);
  // The size on disk, which can differ from the length of the decoded content.
  reply["bytes"] = size;
  reply["encoding"] = decoded.encoding;
  const auto offset = optional_count_arg(args, "offset");
  const auto limit = optional_count_arg(args, "limit");
  // Without a range the decoded text goes out with its line endings intact; with one, lines are
  // rejoined with LF and no final terminator.
  if (!offset && !limit) {
    reply["content"] = std::move(decoded.text);
    return reply;
  }
  // Lines are numbered from 1, and an offset of 0 is treated as 1. Offset 3 with limit 2 on five
  // lines takes indexes 2 and 3. An offset past the end gives empty content and lines_returned 0,
  // while total_lines still shows the real length.
  const std::uint64_t first = std::max<std::uint64_t>(offset.value_or(1), 1);
  const auto lines = collect_lines(decoded.text);
  std::string content;
  std::uint64_t returned = 0;
  const std::uint64_t wanted = limit ? std::max<std::uint64_t>(*limit, 1) : UINT64_MAX;
  for (std::uint64_t i = first - 1; i < lines.size() && returned < wanted; ++i, ++returned) {
    if (returned != 0) content.push_back('\n');
    content.append(lines[i]);
  }
  reply["content"] = std::move(content);
  reply["start_line"] = first;
  reply["lines_returned"] = returned;
  reply["total_lines"] = lines.size();
  return reply;
}

WriteResult write_file(const Json& args) {
  auto path = required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto content = required_str_arg(args, "content");
  if (!content) return std::unexpected(content.error());
  if (auto made = ensure_parent_dirs(*path); !made) return std::unexpected(made.error());
  std::string bytes;
  // The mark is added only when the content does not already begin with one, so it is not doubled.
  if (needs_bom(*path) && !content->starts_with("\xEF\xBB\xBF")) bytes = "\xEF\xBB\xBF";
  bytes += *content;
  auto backup = write_staged(*path, "write_file", [&](int fd) { return write_all(fd, bytes); });
  if (!backup) return std::unexpected(backup.error().text);
  return WrittenFile{path_text(*path), *backup};
}

std::expected<WrittenFileCount, base::Failure> edit_file(const Json& args) {
  auto path = required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  // Edits go back to the source file unless a non-blank output is given, in which case the source
  // is only read.
  std::filesystem::path output = *path;
  if (auto out_text = optional_string_arg(args, "output"); out_text && !base::trim_unicode_space(*out_text).empty()) {
    auto made = absolute_path(*out_text);
    if (!made) return std::unexpected(made.error());
    output = *made;
  }
  auto read = read_whole_file(*path);
  // Invalid UTF-8 is turned into a read error so that both failures share the message below.
  if (read && !base::is_valid_utf8(*read)) read = std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!read) return std::unexpected("Не прочитать " + path_text(*path) + ": " + read.error());
  std::string text = std::move(*read);

  const auto edits_it = args.find("edits");
  if (edits_it == args.end() || !edits_it->is_array() || edits_it->empty()) {
    return std::unexpected(std::string("edits — непустой список правок {old, new}"));
  }
  // Decided once from the text as read; later edits do not change it.
  const bool crlf = text.find("\r\n") != std::string::npos;
  std::uint64_t replaced = 0;
  std::size_t number = 0;
  // Edits apply in order to the same text, so each one sees the results of those before it.
  for (const auto& edit : *edits_it) {
    const std::string n = std::to_string(++number);
    const Json* old_value = edit.is_object() && edit.contains("old") ? &edit["old"] : nullptr;
    const Json* new_value = edit.is_object() && edit.contains("new") ? &edit["new"] : nullptr;
    if (old_value == nullptr || !old_value->is_string()) return std::unexpected("Правка " + n + ": нет old");
    if (new_value == nullptr || !new_value->is_string()) return std::unexpected("Правка " + n + ": нет new");
    std::string old_text = old_value->get<std::string>();
    std::string new_text = new_value->get<std::string>();
    if (old_text.empty()) return std::unexpected("Правка " + n + ": old пустой — новый файл пишет write_file");
    const auto all_it = edit.find("replace_all");
    const bool replace_all = all_it != edit.end() && all_it->is_boolean() && all_it->get<bool>();
    // The verbatim fragment has priority. Only when it is absent from a CRLF file and spans lines
    // with bare LF is it converted, so that "a\nb" can match "a\r\nb".
    if (text.find(old_text) == std::string::npos && crlf && old_text.find("\r\n") == std::string::npos &&
        old_text.find('\n') != std::string::npos) {
      old_text = replace_all_of(old_text, "\n", "\r\n");
      // Existing CRLF is reduced to LF first; otherwise "\r\n" in the new text would become
      // "\r\r\n".
      new_text = replace_all_of(replace_all_of(new_text, "\r\n", "\n"), "\n", "\r\n");
    }
    const std::size_t count = count_occurrences(text, old_text);
    if (count == 0) {
      return std::unexpected(
          "Правка " + n +
          ": фрагмент old не найден — перечитай файл read_file и возьми текст дословно, с пробелами и отступами");
    }
    // An ambiguous fragment is refused rather than applied to the first hit.
    if (count > 1 && !replace_all) {
      return std::unexpected("Правка " + n + ": фрагмент old встречается " + std::to_string(count) +
                             " раз — добавь соседние строки, чтобы он стал уникальным, или replace_all=true");
    }
    if (replace_all) {
      text = replace_all_of(text, old_text, new_text);
      // Counts replaced places, not edits: a replace_all with three hits plus one single edit
      // reports 4.
      replaced += count;
    } else {
      text.replace(text.find(old_text), old_text.size(), new_text);
      replaced += 1;
    }
  }
  // Reached only when all edits have succeeded, so a failed edit creates no folders either.
  if (auto made = ensure_parent_dirs(output); !made) return std::unexpected(made.error());
  auto backup = write_staged(output, "edit_file", [&](int fd) { return write_all(fd, text); });
  if (!backup) return std::unexpected(backup.error().text);
  return WrittenFileCount{path_text(output), *backup, replaced};
}

}  // namespace nivora::tools::files
