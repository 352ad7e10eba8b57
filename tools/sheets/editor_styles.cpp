// Cell formats of an edited workbook: fonts, fills, alignment and number formats derived from a cell's format,
// with an identical existing record reused, so formatting many cells adds a fixed number of records.
#include <charconv>
#include <cstring>

#include "tools/sheets/editor.hpp"

namespace nivora::tools::sheets {
namespace {

// Minimal workbook styles whose list counts match their entries, since cells and xf records refer
// to entries by position. The single cellXfs record points at entry 0 of the font, fill, border
// and cellStyleXfs lists. Two fills are already present, so the first solid fill derived from this
// sheet gets index 2.
constexpr std::string_view kDefaultStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
    "patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";

// Raw output adds no indentation, so the text depends on the node's content and not on its depth
// in a document. find_or_add relies on this to compare a scratch node with a stored one.
std::string node_text(pugi::xml_node node) {
  XmlStringWriter w;
  node.print(w, "", pugi::format_raw);
  return w.out;
}

// Counts only children with the matching local name, the same numbering find_or_add returns. An
// index past the end gives a null node, which derive tests for.
pugi::xml_node nth_local(pugi::xml_node list, std::string_view name, std::size_t index) {
  std::size_t k = 0;
  for (pugi::xml_node c : list.children()) {
    if (local(c.name()) != name) continue;
    if (k++ == index) return c;
  }
  return {};
}

// Children of <font> in schema order.
constexpr std::string_view kFontOrder[] = {"b",         "i",  "strike", "condense", "extend", "outline", "shadow", "u",
                                           "vertAlign", "sz", "color",  "name",     "family", "charset", "scheme"};

// An unlisted name ranks 15, after every listed one, so font_child places known children ahead of
// it.
std::size_t font_rank(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kFontOrder); ++i)
    if (kFontOrder[i] == name) return i;
  return std::size(kFontOrder);
}

// The child `name` of a font, created at its schema position when absent.
pugi::xml_node font_child(pugi::xml_node font, std::string_view name, const std::string& prefix) {
  if (pugi::xml_node existing = child_local(font, name)) return existing;
  const std::size_t rank = font_rank(name);
  // Inserting before the first higher-ranked child keeps schema order. Adding color (rank 10) to a
  // font holding sz, name and family skips sz (9) and lands before name (11).
  for (pugi::xml_node c : font.children())
    if (font_rank(local(c.name())) > rank) return font.insert_child_before((prefix + std::string(name)).c_str(), c);
  return font.append_child((prefix + std::string(name)).c_str());
}

// to_chars ignores the locale and writes the shortest text that reads back as the same double:
// 11.0 becomes "11" and 10.5 becomes "10.5".
std::string number_text(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Format codes whose ids are predefined, so using one needs no numFmt record in the workbook.
struct Builtin {
  std::string_view code;
  std::uint32_t id;
};
constexpr Builtin kBuiltins[] = {{"General", 0},      {"0", 1},
                                 {"0.00", 2},         {"#,##0", 3},
                                 {"#,##0.00", 4},     {"0%", 9},
                                 {"0.00%", 10},       {"0.00E+00", 11},
                                 {"mm-dd-yy", 14},    {"d-mmm-yy", 15},
                                 {"d-mmm", 16},       {"mmm-yy", 17},
                                 {"h:mm AM/PM", 18},  {"h:mm:ss AM/PM", 19},
                                 {"h:mm", 20},        {"h:mm:ss", 21},
                                 {"m/d/yy h:mm", 22}, {"@", 49}};

}  // namespace

std::expected<std::unique_ptr<Styles>, base::Failure> Styles::load(const std::string& xml) {
  auto styles = std::unique_ptr<Styles>(new Styles());
  const auto result =
      styles->doc_.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!result) return std::unexpected(base::parse_failure("XmlError: " + std::string(result.description())));
  return styles;
}

std::unique_ptr<Styles> Styles::create_default() {
  auto styles = std::unique_ptr<Styles>(new Styles());
  (void)styles->doc_.load_buffer(kDefaultStyles.data(), kDefaultStyles.size());
  return styles;
}

// Counts the actual xf elements and does not depend on the list's count attribute.
std::size_t Styles::xf_count() const {
  std::size_t n = 0;
  for (pugi::xml_node c : child_local(doc_.document_element(), "cellXfs").children()) n += local(c.name()) == "xf";
  return n;
}

std::string Styles::serialize() const {
  return write_document(doc_);
}

// Returns the position of a record with identical text, or appends a copy. On the default sheet a
// new solid fill matches neither existing entry, so index ends at 2, count becomes "3" and 2 is
// returned. Attribute order matters to the comparison: records differing only in that are kept
// apart.
std::uint32_t Styles::find_or_add(pugi::xml_node list, pugi::xml_node candidate) {
  const std::string wanted = node_text(candidate);
  std::uint32_t index = 0;
  const std::string item = local(candidate.name());
  for (pugi::xml_node c : list.children()) {
    if (local(c.name()) != item) continue;
    if (node_text(c) == wanted) return index;
    ++index;
  }
  // Appending at the end leaves earlier positions unchanged, so indices already held by cells and
  // xf records stay valid. The copy also lets callers pass a node from a temporary document.
  list.append_copy(candidate);
  set_attr(list, "count", std::to_string(index + 1));
  return index;
}

// Looks for the code among the built-in formats, then among the workbook's own, and only then adds
// a record. Unlike fonts and fills, number formats are referred to by their numFmtId and not by
// position.
std::uint32_t Styles::number_format_id(const std::string& code) {
  for (const auto& b : kBuiltins)
    if (b.code == code) return b.id;
  pugi::xml_node root = doc_.document_element();
  // New elements need the root's namespace prefix: "x:styleSheet" gives "x:", and an unprefixed
  // root gives an empty string.
  const std::string prefix = [&] {
    const std::string n = root.name();
    const auto colon = n.find(':');
    return colon == std::string::npos ? std::string() : n.substr(0, colon + 1);
  }();
  pugi::xml_node formats = child_local(root, "numFmts");
  if (!formats) formats = root.prepend_child((prefix + "numFmts").c_str());
  // Starting at 163 makes 164 the lowest id handed out. With 164 and 170 already present, the next
  // is 171.
  std::uint32_t max_id = 163;
  for (pugi::xml_node f : formats.children()) {
    if (code == f.attribute("formatCode").value()) return f.attribute("numFmtId").as_uint();
    max_id = std::max(max_id, f.attribute("numFmtId").as_uint());
  }
  pugi::xml_node f = formats.append_child((prefix + "numFmt").c_str());
  f.append_attribute("numFmtId").set_value(std::to_string(max_id + 1).c_str());
  f.append_attribute("formatCode").set_value(code.c_str());
  std::size_t count = 0;
  for (pugi::xml_node c : formats.children()) count += local(c.name()) == "numFmt";
  set_attr(formats, "count", std::to_string(count));
  return max_id + 1;
}

// Builds the changed format on a scratch copy of record xf, because other cells may share the
// original. Fields left unset in the change keep the base record's values. A negative xf means
// record 0, and an index with no record starts from an xf with all ids zero. The result is a
// cellXfs index.
std::uint32_t Styles::derive(std::int32_t xf, const Change& change) {
  pugi::xml_node root = doc_.document_element();
  const std::string prefix = [&] {
    const std::string n = root.name();
    const auto colon = n.find(':');
    return colon == std::string::npos ? std::string() : n.substr(0, colon + 1);
  }();
  pugi::xml_node xfs = child_local(root, "cellXfs");
  pugi::xml_node base = nth_local(xfs, "xf", xf < 0 ? 0 : static_cast<std::size_t>(xf));
  pugi::xml_document scratch;
  pugi::xml_node candidate = base ? scratch.append_copy(base) : scratch.append_child((prefix + "xf").c_str());
  if (!base) {
    for (const char* a : {"numFmtId", "fontId", "fillId", "borderId", "xfId"}) set_attr(candidate, a, "0");
  }
  if (change.bold || change.italic || change.size || change.font_color) {
    pugi::xml_node fonts = child_local(root, "fonts");
    pugi::xml_node font = nth_local(fonts, "font", candidate.attribute("fontId").as_uint());
    pugi::xml_document font_doc;
    pugi::xml_node copy = font ? font_doc.append_copy(font) : font_doc.append_child((prefix + "font").c_str());
    // Unset leaves the flag as it is. True drops any val attribute, because a bare element means
    // on while val="0" would keep it off. False removes the element.
    auto flag = [&](std::string_view name, std::optional<bool> on) {
      if (!on) return;
      pugi::xml_node existing = child_local(copy, name);
      if (*on) {
        pugi::xml_node n = existing ? existing : font_child(copy, name, prefix);
        n.remove_attribute("val");
      } else if (existing) {
        copy.remove_child(existing);
      }
    };
    flag("b", change.bold);
    flag("i", change.italic);
    if (change.size) set_attr(font_child(copy, "sz", prefix), "val", number_text(*change.size));
    if (change.font_color) {
      // Existing attributes such as theme or indexed are cleared first, so rgb is the only colour
      // source left.
      pugi::xml_node color = font_child(copy, "color", prefix);
      while (color.first_attribute()) color.remove_attribute(color.first_attribute());
      color.append_attribute("rgb").set_value(change.font_color->c_str());
    }
    if (!fonts) fonts = root.prepend_child((prefix + "fonts").c_str());
    set_attr(candidate, "fontId", std::to_string(find_or_add(fonts, copy)));
    set_attr(candidate, "applyFont", "1");
  }
  // The fill is built anew, so nothing of the old pattern carries over. In a solid pattern fgColor
  // is the colour that shows.
  if (change.fill) {
    pugi::xml_document fill_doc;
    pugi::xml_node fill = fill_doc.append_child((prefix + "fill").c_str());
    pugi::xml_node pattern = fill.append_child((prefix + "patternFill").c_str());
    pattern.append_attribute("patternType").set_value("solid");
    pattern.append_child((prefix + "fgColor").c_str()).append_attribute("rgb").set_value(change.fill->c_str());
    pattern.append_child((prefix + "bgColor").c_str()).append_attribute("indexed").set_value("64");
    pugi::xml_node fills = child_local(root, "fills");
    set_attr(candidate, "fillId", std::to_string(find_or_add(fills, fill)));
    set_attr(candidate, "applyFill", "1");
  }
  if (change.wrap) {
    // An existing alignment element is reused, so its other settings, such as horizontal
    // alignment, survive.
    pugi::xml_node alignment = child_local(candidate, "alignment");
    if (!alignment) alignment = candidate.prepend_child((prefix + "alignment").c_str());
    set_attr(alignment, "wrapText", *change.wrap ? "1" : "0");
    set_attr(candidate, "applyAlignment", "1");
  }
  if (change.number_format) {
    set_attr(candidate, "numFmtId", std::to_string(number_format_id(*change.number_format)));
    set_attr(candidate, "applyNumberFormat", "1");
  }
  // Must come last, since the comparison needs the final ids and flags. Bolding record 0 of the
  // default sheet adds font 1 and xf 1; repeating the call finds both and returns 1 again.
  return find_or_add(xfs, candidate);
}

}  // namespace nivora::tools::sheets
