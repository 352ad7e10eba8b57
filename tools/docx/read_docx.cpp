// read_docx: the whole text, paragraphs with styles, headings, tables, placeholders and change counts.
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/docx/docx_tools.hpp"
#include "tools/files/common.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/paths.hpp"

#include <unicode/uchar.h>

namespace nivora::tools::docx {
namespace {

// Turns a Word file into one JSON reply. read_docx checks the path argument, opens the package and
// hands it to docx_model, which walks the parsed blocks once, in document order, and fills a flat
// text buffer and the JSON lists side by side. The character count, word count and placeholders
// are then taken from the trimmed buffer, so they cover table cells as well as paragraphs. The
// first failure ends the call and is returned as it came.
constexpr std::size_t kParagraphEntries = 400;
// The caps shorten only the JSON lists: blocks and rows past them still add to the text and to the
// totals.
constexpr std::size_t kTableEntries = 20;
constexpr std::size_t kRowsPerTable = 200;

// A word begins at each step from space to non-space, so "a  b" gives 2 and a dash standing alone
// counts as one.
std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (char32_t c : base::utf8_decode(text)) {
    const bool space = base::is_unicode_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// A decimal number 0..255 with an optional leading plus sign.
std::optional<int> small_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Eight digits reach at most 99999999, which fits a 32-bit int, so the sum below cannot overflow
  // before the check against 255. A lone "+" is empty by now and gives no number.
  if (text.empty() || text.size() > 8) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 255) return std::nullopt;
  return value;
}

bool is_letter(char32_t c) {
  return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}
bool is_upper(char32_t c) {
  return u_isUUppercase(static_cast<UChar32>(c)) != 0;
}

// Decides whether a bracketed candidate is a blank to fill in rather than markup or a reference.
// Marks are peeled off both ends and the rest must hold a letter, so "[1]" is refused and "[name]"
// accepted. Angle brackets need more: "<b>" and "</Name>" are refused, "<Name>" passes.
bool acceptable_placeholder(const std::u32string& candidate, bool angle) {
  const auto is_mark = [](char32_t c) { return c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}'; };
  std::size_t begin = 0;
  std::size_t end = candidate.size();
  while (begin < end && is_mark(candidate[begin])) ++begin;
  while (end > begin && is_mark(candidate[end - 1])) --end;
  const std::u32string inner = candidate.substr(begin, end - begin);
  bool blank = true;
  bool letter = false;
  bool angle_ok = false;
  for (char32_t c : inner) {
    if (!base::is_unicode_space(c)) blank = false;
    if (is_letter(c)) letter = true;
    // Cyrillic characters count in either case, while a Latin word in angle brackets needs a
    // capital or a plain space.
    if (is_upper(c) || (c >= 0x400 && c <= 0x4FF) || c == ' ') angle_ok = true;
  }
  if (blank || !letter) return false;
  if (angle && (inner.starts_with(U"/") || !angle_ok)) return false;
  return true;
}

}  // namespace

// Works on the style's display name, or on the id itself when the map lacks it, so "heading 2" and
// an unlisted id "Heading2" both give 2. Level 0 stands for the document title.
std::optional<int> heading_level(const std::string& style_id, const std::map<std::string, std::string>& styles) {
  auto it = styles.find(style_id);
  const std::string name = base::lower_text(it != styles.end() ? it->second : style_id);
  if (name == "название" || name == "title") return 0;
  for (std::string_view prefix : {std::string_view("heading"), std::string_view("заголовок")}) {
    if (name.starts_with(prefix)) {
      if (auto n = small_number(base::trim_unicode_space(std::string_view(name).substr(prefix.size())))) return n;
    }
  }
  // Reached also when the name has a heading prefix but no usable number after it; a one-digit id
  // then serves as the level.
  if (style_id.size() == 1 && style_id[0] >= '0' && style_id[0] <= '9') return style_id[0] - '0';
  return std::nullopt;
}

// Scans left to right over code points, so the reach is counted in characters and no cut falls
// inside a UTF-8 sequence. Results keep the order of first appearance, each distinct text once.
std::vector<std::string> find_placeholders(std::string_view text_utf8) {
  const std::u32string text = base::utf8_decode(text_utf8);
  std::vector<std::string> found;
  const auto add = [&](const std::u32string& candidate) {
    std::string utf8 = base::utf8_encode(candidate);
    if (std::find(found.begin(), found.end(), utf8) == found.end()) found.push_back(std::move(utf8));
  };
  std::size_t s = 0;
  while (s < text.size()) {
    const char32_t c = text[s];
    if (c == '_') {
      std::size_t j = s;
      while (j < text.size() && text[j] == '_') ++j;
      // The run is reported at its full length, which matters to editing: a case-sensitive
      // replacement made only of underscores matches just the runs of exactly that length.
      if (j - s >= 3) add(text.substr(s, j - s));
      s = j;
      continue;
    }
    std::u32string close;
    std::size_t open_length = 1;
    std::size_t reach = 40;
    if (c == '<') {
      close = U">";
    } else if (c == '[') {
      close = U"]";
    } else if (c == '{' && s + 1 < text.size() && text[s + 1] == '{') {
      close = U"}}";
      open_length = 2;
      reach = 60;
    } else {
      ++s;
      continue;
    }
    std::optional<std::size_t> closed_at;
    // The distance is measured from the opening mark to the closing one, so 40 leaves room for 39
    // characters inside single brackets and 60 for 58 inside double braces.
    for (std::size_t p = s + open_length; p < text.size() && p - s <= reach; ++p) {
      if (text[p] == '\n') break;
      if (text.compare(p, close.size(), close) == 0) {
        closed_at = p;
        break;
      }
    }
    if (!closed_at) {
      // Only the opening mark is skipped, so in "[ {{X}}" the inner "{{X}}" is still found.
      ++s;
      continue;
    }
    const std::size_t end = *closed_at + close.size();
    const std::u32string candidate = text.substr(s, end - s);
    if (acceptable_placeholder(candidate, c == '<')) add(candidate);
    s = end;
  }
  return found;
}

ToolResult docx_model(const DocxPackage& package, const std::filesystem::path& path) {
  auto body = parse_docx_body(package.document_xml);
  if (!body) return std::unexpected(body.error());
  std::string buffer;
  Json headings = Json::array();
  Json paragraphs = Json::array();
  Json tables = Json::array();
  std::uint64_t paragraph_count = 0;
  std::uint64_t table_count = 0;
  for (const auto& block : body->blocks) {
    if (const auto* table = std::get_if<DocxTable>(&block)) {
      for (const auto& row : table->rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (i > 0) buffer += " | ";
          buffer += row[i];
        }
        buffer += '\n';
      }
      if (tables.size() < kTableEntries) {
        Json rows = Json::array();
        for (std::size_t r = 0; r < table->rows.size() && r < kRowsPerTable; ++r) rows.push_back(table->rows[r]);
        // Tables and paragraphs are numbered separately, each from 0; their order relative to each
        // other shows only in the text. rows_total tells the reader when rows was cut.
        tables.push_back(Json{{"index", table_count}, {"rows", std::move(rows)}, {"rows_total", table->rows.size()}});
      }
      ++table_count;
      continue;
    }
    const auto& paragraph = std::get<DocxParagraph>(block);
    buffer += paragraph.text;
    buffer += '\n';
    Json style = nullptr;
    if (paragraph.style) {
      auto named = package.styles.find(*paragraph.style);
      style = named != package.styles.end() ? named->second : *paragraph.style;
      const std::string_view trimmed = base::trim_unicode_space(paragraph.text);
      // Empty paragraphs in a heading style stay out of the headings but still appear among the
      // paragraphs. The level is looked up by style id, not by the name put in the reply.
      if (auto level = heading_level(*paragraph.style, package.styles); level && !trimmed.empty()) {
        headings.push_back(Json{{"level", *level}, {"text", std::string(trimmed)}});
      }
    }
    if (paragraphs.size() < kParagraphEntries) {
      paragraphs.push_back(Json{{"index", paragraph_count}, {"style", std::move(style)}, {"text", paragraph.text}});
    }
    ++paragraph_count;
  }
  // Trimmed before anything is counted, so the line feed added after the last block is not a
  // character of the document.
  const std::string text(base::trim_unicode_space(buffer));
  Json reply = Json::object();
  reply["characters"] = base::utf8_count(text);
  reply["comments"] = package.comments;
  reply["headings"] = std::move(headings);
  reply["paragraphs"] = std::move(paragraphs);
  reply["paragraphs_total"] = paragraph_count;
  reply["path"] = path_text(path);
  reply["placeholders"] = find_placeholders(text);
  reply["tables"] = std::move(tables);
  reply["tables_total"] = table_count;
  reply["tracked_changes"] = Json{{"deletions", body->deletions}, {"insertions", body->insertions}};
  reply["words"] = count_words(text);
  reply["text"] = text;
  return reply;
}

ToolResult read_docx(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto package = open_docx(*path);
  if (!package) return std::unexpected(package.error());
  return docx_model(*package, *path);
}

}  // namespace nivora::tools::docx
