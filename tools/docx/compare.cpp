// docx_compare: added, removed and changed lines between two versions of a document.
#include "base/utf8.hpp"
#include "tools/docx/docx_tools.hpp"
#include "tools/files/common.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/line_diff.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::docx {
namespace {

// Compares two documents as lists of text lines and reports the differences as JSON. Each file is
// opened and flattened by comparable_lines, diff_lines yields the edits, and docx_compare gathers
// removals and insertions until an equal line closes the block. ChangeList then pairs them into
// entries and keeps the totals. Formatting is not compared, only the text that reaches the lines.
constexpr std::size_t kListedChanges = 300;

// Counts every change, including those past the listing limit, so the summary stays exact when the
// list is cut.
struct Totals {
  std::uint64_t added = 0;
  std::uint64_t changed = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
};

// Borrows both line vectors, which must outlive it. The indices it reports are zero-based
// positions in those vectors, not paragraph numbers of the document.
class ChangeList {
 public:
  ChangeList(const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines)
      : old_(old_lines), new_(new_lines) {}

  void removed(std::size_t i) {
    ++totals.removed;
    add(Json{{"index_from", i}, {"kind", "removed"}, {"old", old_[i]}});
  }
  void added(std::size_t j) {
    ++totals.added;
    add(Json{{"index_to", j}, {"kind", "added"}, {"new", new_[j]}});
  }
  void changed(std::size_t i, std::size_t j) {
    ++totals.changed;
    add(Json{{"index_from", i}, {"index_to", j}, {"kind", "changed"}, {"new", new_[j]}, {"old", old_[i]}});
  }
  // One block of removals and insertions between two runs of equal lines.
  void hunk(const std::vector<std::size_t>& gone, const std::vector<std::size_t>& come) {
    const std::size_t paired = std::min(gone.size(), come.size());
    for (std::size_t k = 0; k < paired; ++k) changed(gone[k], come[k]);
    for (std::size_t k = paired; k < gone.size(); ++k) removed(gone[k]);
    for (std::size_t k = paired; k < come.size(); ++k) added(come[k]);
  }

  Totals totals;
  Json entries = Json::array();

 private:
  void add(Json entry) {
    // Entries past the limit are dropped silently; the callers have already raised their counter.
    if (entries.size() < kListedChanges) entries.push_back(std::move(entry));
  }
  const std::vector<std::string>& old_;
  const std::vector<std::string>& new_;
};

std::string collapsed(std::string_view text) {
  return files::collapse_space(base::utf8_decode(text));
}

std::expected<std::vector<std::string>, base::Failure> lines_of(const std::filesystem::path& path) {
  auto package = open_docx(path);
  if (!package) return std::unexpected(package.error());
  return comparable_lines(package->document_xml);
}

}  // namespace

// Gives one line for each non-empty paragraph and one for each table row, in document order.
std::expected<std::vector<std::string>, base::Failure> comparable_lines(std::string_view document_xml) {
  auto body = parse_docx_body(document_xml);
  if (!body) return std::unexpected(body.error());
  std::vector<std::string> lines;
  for (const auto& block : body->blocks) {
    if (const auto* paragraph = std::get_if<DocxParagraph>(&block)) {
      std::string line = collapsed(paragraph->text);
      // Blank paragraphs are left out, so adding or deleting one is no difference and does not
      // shift the indices.
      if (!line.empty()) lines.push_back(std::move(line));
      continue;
    }
    for (const auto& row : std::get<DocxTable>(block).rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Empty cells keep their separators, so the columns stay apart: cells A, empty, C give "A
        // |  | C".
        if (i > 0) line += " | ";
        line += collapsed(row[i]);
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

ToolResult docx_compare(const Json& args) {
  auto from = files::required_path_arg(args, "from");
  if (!from) return std::unexpected(from.error());
  auto to = files::required_path_arg(args, "to");
  if (!to) return std::unexpected(to.error());
  auto old_lines = lines_of(*from);
  if (!old_lines) return std::unexpected(old_lines.error());
  auto new_lines = lines_of(*to);
  if (!new_lines) return std::unexpected(new_lines.error());

  // The views point into old_lines and new_lines, which must stay unchanged while the diff is in
  // use.
  std::vector<std::string_view> a(old_lines->begin(), old_lines->end());
  std::vector<std::string_view> b(new_lines->begin(), new_lines->end());
  ChangeList changes(*old_lines, *new_lines);
  std::vector<std::size_t> gone;
  std::vector<std::size_t> come;
  for (const auto& edit : diff_lines(a, b)) {
    if (edit.kind == EditKind::equal) {
      changes.hunk(gone, come);
      gone.clear();
      come.clear();
      ++changes.totals.unchanged;
    } else if (edit.kind == EditKind::remove) {
      gone.push_back(edit.old_index);
    } else {
      come.push_back(edit.new_index);
    }
  }
  // A block at the end of the documents has no equal line after it, so it is flushed here;
  // otherwise changes in the last lines would be lost.
  changes.hunk(gone, come);

  const Totals& t = changes.totals;
  const std::uint64_t total = t.added + t.changed + t.removed;
  Json reply = Json::object();
  reply["changes"] = std::move(changes.entries);
  // Exactly 300 changes are still listed in full; at 301 this turns false.
  reply["changes_listed_all"] = total <= kListedChanges;
  reply["from"] = path_text(*from);
  reply["identical"] = total == 0;
  reply["summary"] =
      Json{{"added", t.added}, {"changed", t.changed}, {"removed", t.removed}, {"unchanged", t.unchanged}};
  reply["to"] = path_text(*to);
  return reply;
}

}  // namespace nivora::tools::docx
