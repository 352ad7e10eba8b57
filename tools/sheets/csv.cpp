// The delimited-text reader: decoding (UTF-8, windows-1251, cp866), delimiter detection and quoted fields.
#include "tools/sheets/csv.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::sheets {
namespace {

// Turns the bytes of a delimited text file into records of string fields. read_csv_file checks the
// size, decodes the bytes, settles the delimiter and then streams the text through
// for_each_csv_record, keeping only the requested window within a memory limit. Delimiter
// detection and the record reader both take the line end from record_end, so they agree on what
// separates lines. Decoding has to come first, because both of them work on UTF-8 text.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string lower_trimmed(std::string_view text) {
  return base::lower_text(base::trim_unicode_space(text));
}

bool blank(std::string_view text) {
  return base::trim_unicode_space(text).empty();
}

}  // namespace

// Returns the text as UTF-8 with the name of the encoding used. A named encoding is followed
// without checking that it fits; otherwise a byte order mark decides, then UTF-8 validity, then a
// comparison of the two Cyrillic code pages.
std::expected<std::pair<std::string, std::string>, base::Failure> decode_csv_bytes(
    std::string_view bytes, const std::optional<std::string>& encoding) {
  if (encoding) {
    const std::string name = lower_trimmed(*encoding);
    if (name == "utf-8" || name == "utf8") {
      std::string_view rest = bytes;
      // Left in place, the mark would become part of the first field and spoil the first column's
      // name.
      if (rest.starts_with(kUtf8Bom)) rest.remove_prefix(3);
      return std::pair{base::lossy_utf8(rest), std::string("utf-8")};
    }
    if (name == "windows-1251" || name == "cp1251" || name == "1251")
      return std::pair{files::decode_codepage(bytes, "CP1251"), std::string("windows-1251")};
    if (name == "cp866" || name == "ibm866" || name == "866")
      return std::pair{files::decode_codepage(bytes, "CP866"), std::string("cp866")};
    return std::unexpected("Кодировка «" + name + "» неизвестна: utf-8, windows-1251 или cp866");
  }
  if (bytes.starts_with(kUtf8Bom)) return std::pair{base::lossy_utf8(bytes.substr(3)), std::string("utf-8")};
  if (base::is_valid_utf8(bytes)) return std::pair{std::string(bytes), std::string("utf-8")};
  std::string cp1251 = files::decode_codepage(bytes, "CP1251");
  std::string cp866 = files::decode_codepage(bytes, "CP866");
  // Both code pages accept the bytes, so the reading with more Cyrillic letters wins: byte CF is П
  // in windows-1251 but a box-drawing sign in cp866. A tie goes to windows-1251.
  if (files::count_cyrillic(cp866) > files::count_cyrillic(cp1251))
    return std::pair{std::move(cp866), std::string("cp866")};
  return std::pair{std::move(cp1251), std::string("windows-1251")};
}

namespace {

// The character that ends a record outside quotes: LF, or CR in a file without any LF (classic Mac line ends, as
// Excel for Mac's "CSV (Macintosh)" writes them). In a file with LF, a CR outside quotes is dropped wherever
// it stands.
char record_end(std::string_view text) {
  return text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos ? '\r' : '\n';
}

}  // namespace

// Samples up to ten non-blank lines and scores each candidate by its lowest count on any of them,
// so a character missing from one line scores 0. For "a;b;c" and "1,5;2;3" the semicolon scores 2
// and the comma 0.
std::string detect_delimiter(std::string_view text) {
  static constexpr std::array<char, 4> kCandidates = {';', ',', '\t', '|'};
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  const char line_end = record_end(text);
  while (pos <= text.size() && lines.size() < 10) {
    std::size_t end = text.find(line_end, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) lines.push_back(line);
    // Ends the loop at the last line, so pos does not move past the end of the text, where substr
    // would throw.
    if (end == text.size()) break;
    pos = end + 1;
  }
  char best = ';';
  std::size_t best_min = 0;
  for (const char candidate : kCandidates) {
    // Starts at the maximum so that the first line sets the value. Without lines it is 0, no
    // candidate wins, and the semicolon stays.
    std::size_t min_count = lines.empty() ? 0 : SIZE_MAX;
    for (const auto line : lines) {
      std::size_t count = 0;
      bool quoted = false;
      for (const char c : line) {
        // A doubled quote flips the state twice, so it leaves the rest of the line counted
        // correctly.
        if (c == '"')
          quoted = !quoted;
        else if (!quoted && c == candidate)
          ++count;
      }
      min_count = std::min(min_count, count);
    }
    // Strictly greater, so a tie keeps the candidate listed first.
    if (min_count > best_min) {
      best_min = min_count;
      best = candidate;
    }
  }
  return std::string(1, best);
}

// Reads the text in one pass and hands each record to visit, which may move the fields out and
// returns false to stop. The delimiter must not be empty: an empty one would match everywhere
// without moving i forward, and the loop would not end.
void for_each_csv_record(std::string_view text, std::string_view delimiter,
                         const std::function<bool(std::vector<std::string>&)>& visit) {
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  // When the quote itself is the delimiter, quoting is switched off, or a field could swallow its
  // own separator.
  const bool quote_delimiter = delimiter == "\"";
  const char line_end = record_end(text);
  // A record of blank fields only is no record.
  const auto hand_over = [&] {
    const bool keep = std::any_of(record.begin(), record.end(), [](const std::string& f) { return !blank(f); });
    const bool go_on = !keep || visit(record);
    record.clear();
    return go_on;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one: "a ""b""" in the file gives a "b". A
        // single one closes the quoted part, and text after it still joins the same field.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          i += 2;
          continue;
        }
        quoted = false;
        ++i;
        continue;
      }
      field.push_back(c);
      ++i;
      continue;
    }
    if (c == line_end) {
      record.push_back(std::move(field));
      field.clear();
      if (!hand_over()) return;
      ++i;
      continue;
    }
    if (c == '\r') {
      ++i;
      continue;
    }
    // A quote opens a quoted part only at the start of a field, so 5" pipe keeps its inch mark.
    if (c == '"' && !quote_delimiter && field.empty()) {
      quoted = true;
      ++i;
      continue;
    }
    // Compared as a whole string because one delimiter character can take several bytes in UTF-8.
    if (text.compare(i, delimiter.size(), delimiter) == 0) {
      record.push_back(std::move(field));
      field.clear();
      i += delimiter.size();
      continue;
    }
    field.push_back(c);
    ++i;
  }
  // Hands over a last record that has no line end. After a closing line end both are empty and
  // nothing is added; an unclosed quote makes the rest of the text one field.
  if (!field.empty() || !record.empty()) {
    record.push_back(std::move(field));
    hand_over();
  }
}

std::vector<std::vector<std::string>> parse_csv_text(std::string_view text, std::string_view delimiter) {
  std::vector<std::vector<std::string>> records;
  for_each_csv_record(text, delimiter, [&](std::vector<std::string>& record) {
    records.push_back(std::move(record));
    return true;
  });
  return records;
}

std::uint64_t csv_record_bytes(const std::vector<std::string>& record) {
  // The record's own vector and allocation, its place in the list of records (twice while that list regrows),
  // and the heap of every field too long for the string itself.
  std::uint64_t bytes = 2 * sizeof(record) + 16 + record.size() * sizeof(std::string);
  for (const auto& field : record)
    if (field.size() >= sizeof(std::string) / 2) bytes += field.size() + 1 + 16;
  return bytes;
}

base::Failure csv_too_large_error(std::uint64_t records_read) {
  return base::too_large("CSV слишком велик для одного вызова: после " + std::to_string(records_read) +
                         " строк его ячейки заняли бы больше " + std::to_string(kCsvRecordBytes >> 20) +
                         " МБ памяти. Читайте его частями: csv_read с offset и limit");
}

// Reads and parses the whole file even for a small window, because total_records and widest
// describe all its records. Without a window every record is kept, up to the memory limit.
std::expected<CsvFile, base::Failure> read_csv_file(const std::filesystem::path& path,
                                                    std::optional<std::string> delimiter,
                                                    std::optional<std::string> encoding,
                                                    std::optional<CsvWindow> window) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since building the message can change errno.
    const int error = errno;
    return std::unexpected(
        base::read_failure("Файл не найден: " + path_text(path) + ": " + files::errno_text(error), error));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kCsvSizeLimit)
    return std::unexpected(base::too_large("CSV больше лимита 50 МБ"));
  auto bytes = files::read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = decode_csv_bytes(*bytes, encoding);
  if (!decoded) return std::unexpected(decoded.error());
  // The decoded text is a separate string, so the raw bytes are released before the records start
  // to take memory.
  bytes->clear();
  bytes->shrink_to_fit();
  CsvFile file;
  file.encoding = std::move(decoded->second);
  file.delimiter = delimiter ? std::move(*delimiter) : detect_delimiter(decoded->first);
  // Only the records asked for are kept, and those within the memory they may take, checked before each is added.
  std::uint64_t kept_bytes = 0;
  bool too_large = false;
  for_each_csv_record(decoded->first, file.delimiter, [&](std::vector<std::string>& record) {
    const std::uint64_t index = file.total_records++;
    file.widest = std::max(file.widest, record.size());
    // Offset 10 with limit 5 keeps records 10 to 14. Subtracting after the first test avoids the
    // overflow that offset + limit could cause. Skipped records return true, so counting goes on.
    if (window && (index < window->offset || index - window->offset >= window->limit)) return true;
    kept_bytes += csv_record_bytes(record);
    if (kept_bytes > kCsvRecordBytes) {
      too_large = true;
      return false;
    }
    file.records.push_back(std::move(record));
    return true;
  });
  if (too_large) return std::unexpected(csv_too_large_error(file.records.size()));
  return file;
}

std::expected<std::string, base::Failure> parse_delimiter_arg(std::string_view text) {
  // Tested before trimming, which would remove a real tab as white space.
  if (text == "\t") return std::string("\t");
  const std::string word = lower_trimmed(text);
  if (word == ";" || word == "," || word == "|") return word;
  if (word == "\\t" || word == "tab" || word == "табуляция") return std::string("\t");
  // Accepts any other single character, counted after decoding, so one that takes several bytes
  // passes. An empty word has length 0 and is refused, which the record reader depends on.
  if (base::utf8_decode(word).size() == 1) return word;
  return std::unexpected("Разделитель «" + word + "» — один символ: ; , | или tab");
}

// Shows a tab as a visible backslash and t; other delimiters appear as they are.
std::string delimiter_label(std::string_view delimiter) {
  if (delimiter == "\t") return "\\t";
  return std::string(delimiter);
}

}  // namespace nivora::tools::sheets
