// The one-pass rewrite of word/document.xml. The output is the input with edits spliced in at the byte
// spans of the events they concern, so everything else stays exactly as it was written.
#include <algorithm>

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

// One paragraph while its outermost paragraph is held.
struct Unit {
  std::size_t start = 0;
  std::size_t end = 0;  // just after its end tag
  bool in_table = false;
  bool nested = false;
  std::string text;                        // text of its own w:t outside w:del
  std::vector<Span> pieces;                // those pieces of text content
  std::vector<std::size_t> space_missing;  // where xml:space="preserve" goes in its w:t start tags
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

std::uint64_t replace_ignoring_case(std::string& text, const Replacement& r, bool& handled) {
  const std::u32string chars = base::utf8_decode(text);
  const std::u32string lower = base::utf8_decode(base::lower_text(text));
  const std::u32string find = base::utf8_decode(base::lower_text(r.find));
  handled = lower.size() == chars.size() && !find.empty();
  if (!handled) return 0;
  const std::u32string replacement = base::utf8_decode(r.replacement);
  std::u32string out;
  std::uint64_t count = 0;
  std::size_t i = 0;
  while (i < chars.size()) {
    if (i + find.size() <= lower.size() && lower.compare(i, find.size(), find) == 0) {
      out += replacement;
      ++count;
      i += find.size();
    } else {
      out += chars[i];
      ++i;
    }
  }
  if (count > 0) text = base::utf8_encode(out);
  return count;
}

// A blank of underscores is filled only when its run has exactly the find's length.
std::uint64_t replace_blanks(std::string& text, const Replacement& r) {
  std::string out;
  std::uint64_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '_') {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] == '_') ++j;
    if (j - i == r.find.size()) {
      out += r.replacement;
      ++count;
    } else {
      out.append(text, i, j - i);
    }
    i = j;
  }
  if (count > 0) text = std::move(out);
  return count;
}

std::uint64_t replace_exact(std::string& text, const Replacement& r) {
  std::string out;
  std::uint64_t count = 0;
  std::size_t at = 0;
  for (auto hit = text.find(r.find); hit != std::string::npos; hit = text.find(r.find, at)) {
    out.append(text, at, hit - at);
    out += r.replacement;
    at = hit + r.find.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(text, at);
  text = std::move(out);
  return count;
}

std::uint64_t apply_replacement(std::string& text, const Replacement& r) {
  if (r.find.empty()) return 0;
  if (r.ignore_case) {
    bool handled = false;
    const auto count = replace_ignoring_case(text, r, handled);
    if (handled) return count;
    return replace_exact(text, r);
  }
  if (std::all_of(r.find.begin(), r.find.end(), [](char c) { return c == '_'; })) return replace_blanks(text, r);
  return replace_exact(text, r);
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
          ++text_depth_;
          if (!open_.empty() && deletion_depth_ == 0 && !attribute_value(e, "xml:space")) {
            units_[open_.back()].space_missing.push_back(e.offset + e.length - 1);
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
          if (text_depth_ > 0) --text_depth_;
        }
        break;
      case XmlEventKind::text:
        if (!open_.empty() && text_depth_ > 0 && deletion_depth_ == 0 && !e.in_cdata) {
          Unit& unit = units_[open_.back()];
          unit.text.append(e.text);
          unit.pieces.push_back(Span{e.offset, e.length});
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
      const std::string match = base::lower_text(unit.text);
      if (!unit.in_table && !unit.nested && deleted(match)) {
        // The outermost paragraph goes with everything it holds.
        edits_.push_back(Edit{unit.start, unit.end - unit.start, {}});
        ++result_.paragraphs_deleted;
        units_.clear();
        return;
      }
      std::string text = unit.text;
      std::uint64_t count = 0;
      for (std::size_t i = 0; i < plan_.replacements.size(); ++i) {
        const auto n = apply_replacement(text, plan_.replacements[i]);
        result_.matches[i] += n;
        count += n;
      }
      if (count > 0 && !unit.pieces.empty()) {
        edits.push_back(Edit{unit.pieces[0].offset, unit.pieces[0].length, text_escape(text)});
        for (std::size_t i = 1; i < unit.pieces.size(); ++i) {
          edits.push_back(Edit{unit.pieces[i].offset, unit.pieces[i].length, {}});
        }
        for (auto at : unit.space_missing) edits.push_back(Edit{at, 0, " xml:space=\"preserve\""});
        result_.replacements_made += count;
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
  }

  std::string_view xml_;
  const EditPlan& plan_;
  std::vector<std::string> deletions_;
  std::vector<std::string> anchors_;
  std::vector<Unit> units_;        // the held outermost paragraph and those inside it, in start order
  std::vector<std::size_t> open_;  // indexes into units_, innermost last
  std::uint64_t table_depth_ = 0;
  std::uint64_t deletion_depth_ = 0;
  std::uint64_t text_depth_ = 0;
  std::vector<Edit> edits_;
  RewriteResult result_;
};

}  // namespace

std::expected<RewriteResult, std::string> rewrite_document_xml(std::string_view xml, const EditPlan& plan) {
  Rewriter rewriter(xml, plan);
  auto read = read_xml(xml, [&](const XmlEvent& e) { return rewriter.on_event(e); });
  if (!read) return std::unexpected("XML документа повреждён: " + read.error().text);
  return rewriter.finish();
}

}  // namespace nivora::tools::docx
