// The one-pass rewrite of word/document.xml. The output is the input with edits spliced in at the byte
// spans of the events they concern, so everything else stays exactly as it was written.
#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/docx/writer.hpp"
#include "tools/docx/xml_reader.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::tools::docx {
namespace {

struct Span {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// One w:t of a paragraph (outside w:del): its text and the spans of character data that hold it.
struct TextElement {
  std::string text;
  std::vector<Span> pieces;
  std::optional<std::size_t> space_missing;  // where xml:space="preserve" goes in its start tag
};

// One paragraph while its outermost paragraph is held.
struct Unit {
  std::size_t start = 0;
  std::size_t end = 0;  // just after its end tag
  bool in_table = false;
  bool nested = false;
  std::vector<TextElement> texts;  // its own w:t in document order
};

struct Match {
  std::size_t begin = 0;  // bytes of the paragraph's text
  std::size_t end = 0;
};

struct Edit {
  std::size_t offset = 0;
  std::size_t remove = 0;
  std::string text;
};

// Text content as character data: the five markup characters and a carriage return as references.
std::string text_escape(std::string_view text) {
  std::string escaped = xml_escape(text);  // also leaves out what XML does not allow
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\'') {
      out += "&apos;";
    } else if (c == '\r') {
      out += "&#13;";
    } else {
      out += c;
    }
  }
  return out;
}

// Where the find matches ignoring case, in bytes of `text`; false when lowering changes the number of
// characters (the caller then matches exactly).
bool matches_ignoring_case(const std::string& text, const Replacement& r, std::vector<Match>& out) {
  const std::u32string lower = base::utf8_decode(base::lower_text(text));
  const std::u32string find = base::utf8_decode(base::lower_text(r.find));
  std::vector<std::size_t> offsets;  // the byte where each character starts, and the end
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(text.size());
  if (find.empty() || lower.size() + 1 != offsets.size()) return false;
  std::size_t i = 0;
  while (i + find.size() <= lower.size()) {
    if (lower.compare(i, find.size(), find) == 0) {
      out.push_back(Match{offsets[i], offsets[i + find.size()]});
      i += find.size();
    } else {
      ++i;
    }
  }
  return true;
}

// A blank of underscores is filled only when its run has exactly the find's length.
void match_blanks(const std::string& text, const Replacement& r, std::vector<Match>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '_') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] == '_') ++j;
    if (j - i == r.find.size()) out.push_back(Match{i, j});
    i = j;
  }
}

void match_exact(const std::string& text, const Replacement& r, std::vector<Match>& out) {
  for (auto hit = text.find(r.find); hit != std::string::npos; hit = text.find(r.find, hit + r.find.size())) {
    out.push_back(Match{hit, hit + r.find.size()});
  }
}

// Matches in order, none overlapping.
std::vector<Match> find_matches(const std::string& text, const Replacement& r) {
  std::vector<Match> out;
  if (r.find.empty()) return out;
  if (r.ignore_case) {
    if (!matches_ignoring_case(text, r, out)) match_exact(text, r, out);
  } else if (std::all_of(r.find.begin(), r.find.end(), [](char c) { return c == '_'; })) {
    match_blanks(text, r, out);
  } else {
    match_exact(text, r, out);
  }
  return out;
}

// Applies one replacement to a paragraph held as the texts of its w:t elements. The replacement goes into
// the element where a match begins, in place of the matched part; the elements the match runs on into lose
// only the part it covers. So text never moves from one run to another (nor out of a hyperlink, field or
// content control that holds a run), and an element the match does not reach keeps its text.
std::uint64_t replace_in_elements(std::vector<std::string>& texts, const Replacement& r) {
  std::string joined;
  std::vector<std::size_t> starts;
  for (const auto& text : texts) {
    starts.push_back(joined.size());
    joined += text;
  }
  const std::vector<Match> matches = find_matches(joined, r);
  // From the last match back, so that the offsets of those before stay true.
  for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
    bool placed = false;
    // The last element that starts at or before the match: those before it keep their offsets.
    const auto after = std::upper_bound(starts.begin(), starts.end(), m->begin);
    for (auto i = static_cast<std::size_t>(std::max<std::ptrdiff_t>(after - starts.begin() - 1, 0)); i < texts.size();
         ++i) {
      const std::size_t begin = starts[i];
      const std::size_t end = begin + texts[i].size();
      if (end <= m->begin || begin == end) continue;
      if (begin >= m->end) break;
      const std::size_t from = std::max(begin, m->begin) - begin;
      const std::size_t to = std::min(end, m->end) - begin;
      texts[i].replace(from, to - from, placed ? std::string() : r.replacement);
      placed = true;
    }
  }
  return matches.size();
}

// Without xml:space="preserve" a reader may drop white space at the ends of a text and fold it inside.
bool needs_preserved_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (text.empty()) return false;
  return space(text.front()) || space(text.back()) || text.find_first_of("\t\r\n") != std::string_view::npos ||
         text.find("  ") != std::string_view::npos;
}

class Rewriter {
 public:
  Rewriter(std::string_view xml, const EditPlan& plan) : xml_(xml), plan_(plan) {
    for (const auto& d : plan.deletions) {
      if (!d.empty()) deletions_.push_back(base::lower_text(d));
    }
    for (const auto& ins : plan.insertions)
      anchors_.push_back(ins.anchor.empty() ? std::string() : base::lower_text(ins.anchor));
    result_.matches.assign(plan.replacements.size(), 0);
  }

  bool on_event(const XmlEvent& e) {
    switch (e.kind) {
      case XmlEventKind::start:
        if (e.name == "w:p") {
          Unit unit;
          unit.start = e.offset;
          unit.in_table = table_depth_ > 0;
          unit.nested = !open_.empty();
          open_.push_back(units_.size());
          units_.push_back(std::move(unit));
        } else if (e.name == "w:tbl") {
          ++table_depth_;
        } else if (e.name == "w:del") {
          ++deletion_depth_;
        } else if (e.name == "w:t") {
          if (!open_.empty() && deletion_depth_ == 0) {
            auto& texts = units_[open_.back()].texts;
            TextElement element;
            if (!attribute_value(e, "xml:space")) element.space_missing = e.offset + e.length - 1;
            texts.push_back(std::move(element));
            text_element_ = TextAt{open_.back(), texts.size() - 1};
          }
        }
        break;
      case XmlEventKind::end:
        if (e.name == "w:p" && !open_.empty()) {
          units_[open_.back()].end = e.offset + e.length;
          open_.pop_back();
          if (open_.empty()) finish_outer();
        } else if (e.name == "w:tbl") {
          if (table_depth_ > 0) --table_depth_;
        } else if (e.name == "w:del") {
          if (deletion_depth_ > 0) --deletion_depth_;
        } else if (e.name == "w:t") {
          text_element_.reset();
        }
        break;
      case XmlEventKind::text:
        if (text_element_ && !e.in_cdata) {
          TextElement& element = units_[text_element_->unit].texts[text_element_->element];
          element.text.append(e.text);
          element.pieces.push_back(Span{e.offset, e.length});
        }
        break;
      default:
        break;
    }
    return true;
  }

  RewriteResult finish() {
    std::string out;
    out.reserve(xml_.size() + 1024);
    std::size_t copied = 0;
    for (auto& edit : edits_) {
      out.append(xml_.substr(copied, edit.offset - copied));
      out += edit.text;
      copied = edit.offset + edit.remove;
    }
    out.append(xml_.substr(copied));
    result_.xml = std::move(out);
    return std::move(result_);
  }

 private:
  bool deleted(const std::string& match) const {
    return std::any_of(deletions_.begin(), deletions_.end(),
                       [&](const std::string& d) { return match.find(d) != std::string::npos; });
  }

  void finish_outer() {
    std::vector<Edit> edits;
    for (auto& unit : units_) {
      std::vector<std::string> texts;
      std::string whole;
      for (const auto& element : unit.texts) {
        texts.push_back(element.text);
        whole += element.text;
      }
      const std::string match = base::lower_text(whole);
      if (!unit.in_table && !unit.nested && deleted(match)) {
        // The outermost paragraph goes with everything it holds.
        edits_.push_back(Edit{unit.start, unit.end - unit.start, {}});
        ++result_.paragraphs_deleted;
        units_.clear();
        text_element_.reset();
        return;
      }
      std::uint64_t count = 0;
      for (std::size_t i = 0; i < plan_.replacements.size(); ++i) {
        const auto n = replace_in_elements(texts, plan_.replacements[i]);
        result_.matches[i] += n;
        count += n;
      }
      result_.replacements_made += count;
      // Only the elements whose text changed are written; their text goes into the first piece.
      for (std::size_t i = 0; count > 0 && i < texts.size(); ++i) {
        const TextElement& element = unit.texts[i];
        if (texts[i] == element.text || element.pieces.empty()) continue;
        edits.push_back(Edit{element.pieces[0].offset, element.pieces[0].length, text_escape(texts[i])});
        for (std::size_t k = 1; k < element.pieces.size(); ++k) {
          edits.push_back(Edit{element.pieces[k].offset, element.pieces[k].length, {}});
        }
        if (element.space_missing && needs_preserved_space(texts[i])) {
          edits.push_back(Edit{*element.space_missing, 0, " xml:space=\"preserve\""});
        }
      }
      for (std::size_t i = 0; i < plan_.insertions.size(); ++i) {
        if (!anchors_[i].empty() && match.find(anchors_[i]) != std::string::npos) {
          edits.push_back(Edit{unit.end, 0, plan_.insertions[i].xml});
          ++result_.paragraphs_inserted;
        }
      }
    }
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
    for (auto& edit : edits) edits_.push_back(std::move(edit));
    units_.clear();
    text_element_.reset();
  }

  std::string_view xml_;
  const EditPlan& plan_;
  std::vector<std::string> deletions_;
  std::vector<std::string> anchors_;
  std::vector<Unit> units_;        // the held outermost paragraph and those inside it, in start order
  std::vector<std::size_t> open_;  // indexes into units_, innermost last
  std::uint64_t table_depth_ = 0;
  std::uint64_t deletion_depth_ = 0;
  struct TextAt {
    std::size_t unit = 0;
    std::size_t element = 0;
  };
  std::optional<TextAt> text_element_;  // the w:t being read, when its text counts
  std::vector<Edit> edits_;
  RewriteResult result_;
};

}  // namespace

std::expected<RewriteResult, base::Failure> rewrite_document_xml(std::string_view xml, const EditPlan& plan) {
  Rewriter rewriter(xml, plan);
  auto read = read_xml(xml, [&](const XmlEvent& e) { return rewriter.on_event(e); });
  if (!read) return std::unexpected("XML документа повреждён: " + read.error().text);
  return rewriter.finish();
}

}  // namespace nivora::tools::docx
