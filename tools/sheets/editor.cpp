// The xlsx package editor: workbook part, relationships, content types, sheet parts, reference rewriting, saving.
#include "tools/sheets/editor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/files/common.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/sheets/zip_out.hpp"

namespace nivora::tools::sheets {
namespace {

// Opens an xlsx package and keeps edits in memory as layers over the original archive: parsed
// workbook, relationship and content-type documents with dirty flags, sheet models loaded on
// demand, and maps of replaced and removed parts. Structural changes pass through
// rewrite_formulas, which walks cells, sheet rules, defined names and charts with a callback that
// changes references. sheets_ and models_ are parallel, so an index means the same sheet in both
// and must match its position in the workbook's sheet list. serialize finally merges the layers,
// copying untouched entries from the original.
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view kWorksheetContent =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr std::string_view kNewSheet =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><dimension ref=\"A1\"/>"
    "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/><sheetData/>"
    "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/></worksheet>";

// UTF-8 is checked up front because pugixml does not reject invalid sequences itself. The document
// lives on the heap, so its address stays the same when ownership moves into the editor.
std::expected<std::unique_ptr<pugi::xml_document>, base::Failure> parse_doc(const std::string& text) {
  if (!base::is_valid_utf8(text)) return std::unexpected(base::parse_failure("Uft8Error: invalid utf-8 sequence"));
  auto doc = std::make_unique<pugi::xml_document>();
  // parse_ws_pcdata_single keeps whitespace that is an element's sole content, so a text element
  // holding one space does not come back empty.
  const auto result = doc->load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!result) return std::unexpected(base::parse_failure("XmlError: " + std::string(result.description())));
  return doc;
}

// Used for sheet names in references and for part names, both of which are matched without regard
// to case.
bool iequals(std::string_view a, std::string_view b) {
  return base::lower_text(a) == base::lower_text(b);
}

// Whether a part's text may name `needle`: as written, XML-escaped, or behind character references (some writers
// store every non-ASCII character as &#N;), in which case only parsing tells.
bool may_mention(std::string_view text, std::string_view needle) {
  // A sheet called R&D is found as R&amp;D through the escaped form. A false hit costs a parse and
  // no more, since callers compare the real names afterwards; a false miss would leave a reference
  // unchanged.
  return text.find(needle) != std::string_view::npos || text.find(xml_escape(needle, true)) != std::string_view::npos ||
         text.find("&#") != std::string_view::npos;
}

// The colon is kept, so the result can be put straight before an element name: x:workbook gives x:
// and workbook gives an empty string.
std::string prefix_of(pugi::xml_node node) {
  const std::string name = node.name();
  const auto colon = name.find(':');
  return colon == std::string::npos ? std::string() : name.substr(0, colon + 1);
}

// The prefix bound to the relationships namespace on the workbook's root, added as "r" when missing.
std::string rel_prefix(pugi::xml_node root) {
  for (pugi::xml_attribute a : root.attributes()) {
    const std::string name = a.name();
    // The first six characters are xmlns: itself, so xmlns:rel yields rel.
    if (name.starts_with("xmlns:") && kRelNs == a.value()) return name.substr(6);
  }
  root.append_attribute("xmlns:r").set_value(std::string(kRelNs).c_str());
  return "r";
}

}  // namespace

// Lets elements be matched whatever namespace prefix the writer chose: x:sheet and sheet both give
// sheet.
std::string local(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? std::string(colon + 1) : std::string(name);
}

// Returns a null node when there is no match. pugixml treats a null node as empty, so callers can
// iterate over its children without a check.
pugi::xml_node child_local(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c : node.children())
    if (local(c.name()) == name) return c;
  return {};
}

std::vector<pugi::xml_node> children_local(pugi::xml_node node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c : node.children())
    if (local(c.name()) == name) out.push_back(c);
  return out;
}

void set_attr(pugi::xml_node node, const char* name, const std::string& value) {
  if (pugi::xml_attribute a = node.attribute(name))
    a.set_value(value.c_str());
  else
    node.append_attribute(name).set_value(value.c_str());
}

std::string write_document(const pugi::xml_document& doc) {
  XmlStringWriter writer;
  writer.out = std::string(kXmlDeclaration);
  // Raw format adds no indentation, which could otherwise become part of text content. The
  // declaration is suppressed because it was already put in front.
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(writer.out);
}

// Moves an inclusive span of rows or columns after count lines are inserted or deleted at position
// at. Returns nothing when the whole span is deleted or when insertion pushes its start past
// limit. The ends may come in either order, but the result is ascending.
std::optional<std::pair<std::uint32_t, std::uint32_t>> move_span(std::uint32_t lo, std::uint32_t hi, std::uint32_t at,
                                                                 std::uint32_t count, bool deleting,
                                                                 std::uint32_t limit) {
  if (lo > hi) std::swap(lo, hi);
  if (deleting) {
    const std::uint32_t band_end = at + count - 1;
    if (lo >= at && hi <= band_end) return std::nullopt;
    // Deleting 3 rows at 3 removes rows 3 to 5. A span 4 to 8 then becomes 3 to 5: its start falls
    // in the band and snaps to 3, its end moves up by 3. A span 2 to 4 keeps its start and is cut
    // to end at 2.
    const std::uint32_t new_lo = lo < at ? lo : (lo > band_end ? lo - count : at);
    const std::uint32_t new_hi = hi < at ? hi : (hi > band_end ? hi - count : at - 1);
    return std::pair{new_lo, new_hi};
  }
  // An insertion inside the span widens it: 2 rows at 5 turn 3 to 6 into 3 to 8. The sums are
  // 64-bit so that they cannot wrap before the comparison with limit.
  const std::uint64_t new_lo = lo >= at ? static_cast<std::uint64_t>(lo) + count : lo;
  const std::uint64_t new_hi = hi >= at ? static_cast<std::uint64_t>(hi) + count : hi;
  if (new_lo > limit) return std::nullopt;
  // An end pushed past the limit is clipped to it, so the span survives as long as its start still
  // fits.
  return std::pair{static_cast<std::uint32_t>(new_lo),
                   static_cast<std::uint32_t>(std::min<std::uint64_t>(new_hi, limit))};
}

// Rejects text that names a sheet. A zero bound means that axis is not given: B:B yields columns 2
// to 2 with both rows 0, while a single cell B2 yields equal corners.
std::optional<Box> parse_box(std::string_view text) {
  auto ref = parse_reference(text);
  if (!ref || ref->sheet) return std::nullopt;
  Box box;
  box.r1 = ref->first.row.value_or(0);
  box.c1 = ref->first.col.value_or(0);
  const RefBound& last = ref->last ? *ref->last : ref->first;
  box.r2 = last.row.value_or(0);
  box.c2 = last.col.value_or(0);
  // Corners are ordered per axis, so D2:B10 becomes rows 2 to 10 and columns 2 to 4.
  if (box.r1 > box.r2) std::swap(box.r1, box.r2);
  if (box.c1 > box.c2) std::swap(box.c1, box.c2);
  return box;
}

// The inverse of parse_box, with zero bounds left out. Both ends are written, so one cell comes
// out as B2:B2 and a whole column as B:B.
std::string format_box(const Box& box) {
  auto end = [](std::uint32_t r, std::uint32_t c) {
    return (c > 0 ? column_letters(c) : std::string()) + (r > 0 ? std::to_string(r) : std::string());
  };
  return end(box.r1, box.c1) + ":" + end(box.r2, box.c2);
}

std::expected<std::unique_ptr<XlsxEditor>, base::Failure> XlsxEditor::open(const std::filesystem::path& path) {
  // Opened and closed at once just to obtain the system's own reason, such as denied permission,
  // before the archive reader is tried.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("IoError: " + files::errno_text(errno));
  ::close(fd);
  auto package = ZipPackage::open(path);
  if (!package) return std::unexpected(package.error());
  auto editor = std::unique_ptr<XlsxEditor>(new XlsxEditor());
  editor->package_ = std::move(*package);
  if (auto ok = editor->load(); !ok) return std::unexpected(ok.error());
  return editor;
}

// Bytes already replaced in this session win over the original entry, so a second edit of a part
// builds on the first. Changes held in parsed documents or sheet models are not visible here until
// they are written out.
std::expected<std::string, base::Failure> XlsxEditor::part_text(const std::string& name) {
  if (const auto it = replaced_.find(name); it != replaced_.end()) return it->second;
  return package_.read(name);
}

std::expected<void, base::Failure> XlsxEditor::load() {
  // The usual location serves as fallback when the root relationships name no main document.
  workbook_part_ = "xl/workbook.xml";
  auto root_rels = read_relationships(package_, "_rels/.rels", "");
  if (!root_rels) return std::unexpected(root_rels.error());
  // Matching the end of the type accepts different namespace roots for the same relationship. With
  // several matches the last one wins.
  for (const auto& rel : *root_rels)
    if (rel.type.ends_with("/officeDocument") && !rel.external) workbook_part_ = rel.target;
  if (!package_.has(workbook_part_))
    return std::unexpected(base::parse_failure("ZipError: в пакете нет части " + workbook_part_));
  const auto slash = workbook_part_.rfind('/');
  const std::string base = slash == std::string::npos ? "" : workbook_part_.substr(0, slash + 1);
  // For xl/workbook.xml this gives xl/_rels/workbook.xml.rels. A workbook at the package root has
  // an empty base and no slash to skip.
  workbook_rels_part_ = base + "_rels/" + workbook_part_.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";
  auto rels = read_relationships(package_, workbook_rels_part_, base);
  if (!rels) return std::unexpected(rels.error());
  auto text = package_.read(workbook_part_);
  if (!text) return std::unexpected(text.error());
  auto doc = parse_doc(*text);
  if (!doc) return std::unexpected(doc.error());
  workbook_ = std::move(*doc);
  for (const auto& rel : *rels)
    if (rel.type.ends_with("/styles")) styles_part_ = rel.target;
  pugi::xml_node sheets = child_local(workbook_->document_element(), "sheets");
  for (pugi::xml_node s : sheets.children()) {
    if (local(s.name()) != "sheet") continue;
    SheetEntry entry;
    entry.name = s.attribute("name").value();
    std::string rid;
    // The relationship id is recognised by a prefixed attribute with local name id, since the
    // prefix need not be r.
    for (pugi::xml_attribute a : s.attributes())
      if (local(a.name()) == "id" && std::string_view(a.name()).find(':') != std::string_view::npos) rid = a.value();
    // A sheet without a matching relationship keeps an empty part name but still gets an entry.
    // Skipping it would shift the indices away from the workbook's order, on which localSheetId
    // and the other methods rely.
    for (const auto& rel : *rels) {
      if (rel.id != rid) continue;
      entry.part = rel.target;
      // Chart sheets and other kinds have a different relationship type; they stay listed but
      // sheet() refuses to load them.
      entry.worksheet = rel.type == kWorksheetType || rel.type.ends_with("/worksheet");
    }
    sheets_.push_back(std::move(entry));
    // An empty slot means the sheet has not been loaded yet.
    models_.emplace_back();
  }
  return {};
}

// Compares case-sensitively, unlike the matching of sheet names inside references.
std::optional<std::size_t> XlsxEditor::find_sheet(std::string_view exact_name) const {
  for (std::size_t i = 0; i < sheets_.size(); ++i)
    if (sheets_[i].name == exact_name) return i;
  return std::nullopt;
}

// Loads the model on first use and returns the same one afterwards. The editor keeps ownership, so
// the pointer must not be used after delete_sheet has erased that sheet.
std::expected<SheetModel*, base::Failure> XlsxEditor::sheet(std::size_t index) {
  if (index >= sheets_.size()) return std::unexpected(std::string("нет такого листа"));
  if (models_[index]) return models_[index].get();
  const SheetEntry& entry = sheets_[index];
  if (!entry.worksheet || entry.part.empty()) return std::unexpected(std::string("лист не редактируется"));
  auto text = part_text(entry.part);
  if (!text) return std::unexpected(text.error());
  auto model = SheetModel::load(std::move(*text));
  if (!model) return std::unexpected(model.error());
  models_[index] = std::move(*model);
  return models_[index].get();
}

// Loaded or created once, then shared by later callers.
std::expected<Styles*, base::Failure> XlsxEditor::styles() {
  if (styles_) return styles_.get();
  if (styles_part_.empty() || !package_.has(styles_part_)) {
    // A workbook without styles gets the default one, connected to the workbook.
    styles_ = Styles::create_default();
    styles_part_ = "xl/styles.xml";
    auto rels = rels_doc();
    if (!rels) return std::unexpected(rels.error());
    // A new styles part needs both a workbook relationship and a content-type entry; with either
    // missing, a reader would not recognise the part as the workbook's styles.
    pugi::xml_node root = (*rels)->document_element();
    pugi::xml_node rel = root.append_child("Relationship");
    rel.append_attribute("Id").set_value("rIdNivoraStyles");
    rel.append_attribute("Type").set_value(
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles");
    rel.append_attribute("Target").set_value("styles.xml");
    rels_dirty_ = true;
    auto types = content_types_doc();
    if (!types) return std::unexpected(types.error());
    pugi::xml_node o = (*types)->document_element().append_child("Override");
    o.append_attribute("PartName").set_value("/xl/styles.xml");
    o.append_attribute("ContentType")
        .set_value("application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
    content_types_dirty_ = true;
    return styles_.get();
  }
  auto text = part_text(styles_part_);
  if (!text) return std::unexpected(text.error());
  if (!base::is_valid_utf8(*text)) return std::unexpected(base::parse_failure("Uft8Error: invalid utf-8 sequence"));
  auto styles = Styles::load(*text);
  if (!styles) return std::unexpected(styles.error());
  styles_ = std::move(*styles);
  return styles_.get();
}

// The workbook is parsed in load(), so unlike the two accessors below this one has nothing left to
// read or fail on.
std::expected<pugi::xml_document*, base::Failure> XlsxEditor::workbook_doc() {
  return workbook_.get();
}

// Parsed on first use and cached. A package without this part starts from an empty root, which
// serialize writes out as a new part once rels_dirty_ is set.
std::expected<pugi::xml_document*, base::Failure> XlsxEditor::rels_doc() {
  if (rels_) return rels_.get();
  std::string text = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>";
  if (package_.has(workbook_rels_part_)) {
    auto read = part_text(workbook_rels_part_);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  }
  auto doc = parse_doc(text);
  if (!doc) return std::unexpected(doc.error());
  rels_ = std::move(*doc);
  return rels_.get();
}

// Cached like the relationships, but with no empty substitute, because a package cannot do without
// its content types.
std::expected<pugi::xml_document*, base::Failure> XlsxEditor::content_types_doc() {
  if (content_types_) return content_types_.get();
  auto text = part_text("[Content_Types].xml");
  if (!text) return std::unexpected(text.error());
  auto doc = parse_doc(*text);
  if (!doc) return std::unexpected(doc.error());
  content_types_ = std::move(*doc);
  return content_types_.get();
}

// Marks the part so serialize skips it, discards replacement bytes, and removes its content-type
// override, which would otherwise name a part that no longer exists.
void XlsxEditor::remove_part(const std::string& name) {
  removed_.push_back(name);
  replaced_.erase(name);
  if (auto types = content_types_doc()) {
    const std::string part_name = "/" + name;
    for (pugi::xml_node o : (*types)->document_element().children()) {
      if (local(o.name()) == "Override" && iequals(o.attribute("PartName").value(), part_name)) {
        (*types)->document_element().remove_child(o);
        content_types_dirty_ = true;
        // The loop has to stop here, since its iterator stands on the node just removed.
        break;
      }
    }
  }
}

// xl/worksheets/sheet1.xml gives xl/worksheets/_rels/sheet1.xml.rels. For a name without a slash,
// npos + 1 wraps to 0, so the whole name is used.
std::string XlsxEditor::sheet_rels_part(const std::string& part) const {
  const auto slash = part.rfind('/');
  return part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
}

// Makes the spreadsheet program recompute all formulas on opening, so cached values from before
// the edit are not relied on. Repeated calls are harmless: the flag is set again and the
// calculation chain is already gone.
void XlsxEditor::request_full_recalc() {
  pugi::xml_node root = workbook_->document_element();
  const std::string p = prefix_of(root);
  pugi::xml_node calc = child_local(root, "calcPr");
  if (!calc) {
    // calcPr follows definedNames (or sheets), before the elements that come later in the schema.
    static constexpr std::string_view kAfter[] = {"oleSize",        "customWorkbookViews", "pivotCaches",
                                                  "smartTagPr",     "smartTagTypes",       "webPublishing",
                                                  "fileRecoveryPr", "webPublishObjects",   "extLst"};
    pugi::xml_node before;
    // Stops at the first child that must come later, since the schema fixes the order of the
    // workbook's children. With definedNames followed by extLst, calcPr goes between them.
    for (pugi::xml_node c : root.children()) {
      const std::string n = local(c.name());
      if (std::find(std::begin(kAfter), std::end(kAfter), n) != std::end(kAfter)) {
        before = c;
        break;
      }
    }
    calc =
        before ? root.insert_child_before((p + "calcPr").c_str(), before) : root.append_child((p + "calcPr").c_str());
  }
  if (calc.attribute("fullCalcOnLoad"))
    calc.attribute("fullCalcOnLoad").set_value("1");
  else
    calc.append_attribute("fullCalcOnLoad").set_value("1");
  workbook_dirty_ = true;
  // The calculation chain lists formula cells by position; after an edit it may name cells without formulas.
  auto rels = rels_doc();
  // The recalculation flag is already set at this point; without relationships there is just no
  // chain to look up.
  if (!rels) return;
  pugi::xml_node root_rels = (*rels)->document_element();
  for (pugi::xml_node rel : root_rels.children()) {
    if (!std::string_view(rel.attribute("Type").value()).ends_with("/calcChain")) continue;
    const std::string base = workbook_part_.substr(0, workbook_part_.rfind('/') + 1);
    // The target is resolved and the part removed before the relationship node goes, because the
    // path is read from that node.
    remove_part(resolve_part_name(base, rel.attribute("Target").value()));
    root_rels.remove_child(rel);
    rels_dirty_ = true;
    break;
  }
}

// Registers the sheet in the relationships, the content types and the workbook's sheet list, then
// stores its initial XML. Both documents that can fail to load are fetched first, so an error
// leaves nothing half registered. The name is taken as given; checking it is up to the caller.
std::expected<void, base::Failure> XlsxEditor::add_sheet(const std::string& name) {
  auto rels = rels_doc();
  if (!rels) return std::unexpected(rels.error());
  auto types = content_types_doc();
  if (!types) return std::unexpected(types.error());
  // Both places are checked because a sheet added earlier in the session exists in replaced_ but
  // not in the original package.
  auto taken = [&](const std::string& part) { return package_.has(part) || replaced_.contains(part); };
  // Counting starts after the number of current sheets and skips names in use: with three sheets
  // the first try is sheet4.xml, and if that exists, sheet5.xml.
  std::size_t n = sheets_.size() + 1;
  while (taken("xl/worksheets/sheet" + std::to_string(n) + ".xml")) ++n;
  const std::string part = "xl/worksheets/sheet" + std::to_string(n) + ".xml";
  pugi::xml_node rels_root = (*rels)->document_element();
  std::size_t id_number = 1;
  std::string rid;
  // Takes the lowest free rId number. Ids must be unique within the relationships part, since the
  // sheet element finds its part through this one.
  while (true) {
    rid = "rId" + std::to_string(id_number++);
    bool used = false;
    for (pugi::xml_node r : rels_root.children()) used = used || rid == r.attribute("Id").value();
    if (!used) break;
  }
  pugi::xml_node rel = rels_root.append_child((prefix_of(rels_root) + "Relationship").c_str());
  rel.append_attribute("Id").set_value(rid.c_str());
  rel.append_attribute("Type").set_value(std::string(kWorksheetType).c_str());
  const std::string base = workbook_part_.substr(0, workbook_part_.rfind('/') + 1);
  // Relationship targets are relative to the workbook's folder: with base xl/ the target is
  // worksheets/sheet4.xml. Outside that folder a leading slash makes it absolute from the package
  // root.
  rel.append_attribute("Target").set_value(part.starts_with(base) ? part.substr(base.size()).c_str()
                                                                  : ("/" + part).c_str());
  rels_dirty_ = true;
  pugi::xml_node types_root = (*types)->document_element();
  pugi::xml_node o = types_root.append_child((prefix_of(types_root) + "Override").c_str());
  o.append_attribute("PartName").set_value(("/" + part).c_str());
  o.append_attribute("ContentType").set_value(std::string(kWorksheetContent).c_str());
  content_types_dirty_ = true;
  pugi::xml_node root = workbook_->document_element();
  pugi::xml_node sheets = child_local(root, "sheets");
  // sheetId must be unique and is unrelated to position, so the new one is one above the highest:
  // ids 1, 5 and 3 give 6.
  std::uint64_t max_id = 0;
  for (pugi::xml_node s : sheets.children())
    max_id = std::max<std::uint64_t>(max_id, s.attribute("sheetId").as_ullong());
  const std::string r = rel_prefix(root);
  pugi::xml_node s = sheets.append_child((prefix_of(root) + "sheet").c_str());
  s.append_attribute("name").set_value(name.c_str());
  s.append_attribute("sheetId").set_value(std::to_string(max_id + 1).c_str());
  s.append_attribute((r + ":id").c_str()).set_value(rid.c_str());
  workbook_dirty_ = true;
  // The bytes go to replaced_, where part_text finds them, so sheet() can load the new sheet like
  // an original one.
  replaced_[part] = std::string(kXmlDeclaration) + std::string(kNewSheet);
  sheets_.push_back({name, part, true});
  models_.emplace_back();
  return {};
}

// Passes formula text to rewrite and stores the result when it differs. The needle lets sheets and
// charts that cannot mention it be skipped without parsing; always names a sheet that must be
// visited anyway. The callback's second argument is the sheet holding the formula, or nothing for
// defined names and charts, which have no sheet of their own for unqualified references.
std::expected<void, base::Failure> XlsxEditor::rewrite_formulas(
    std::string_view needle, std::optional<std::size_t> always,
    const std::function<std::string(std::string_view, const std::optional<std::string>&)>& rewrite) {
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    if (!sheets_[i].worksheet || sheets_[i].part.empty()) continue;
    // A loaded model is not skipped on the strength of its part text, because it may hold edits
    // that the text does not show yet.
    if (!models_[i] && always != i) {
      auto text = part_text(sheets_[i].part);
      if (!text) return std::unexpected(text.error());
      if (!may_mention(*text, needle)) continue;
    }
    auto model = sheet(i);
    if (!model) return std::unexpected(model.error());
    if (auto ok = (*model)->expand(); !ok) return std::unexpected(ok.error());
    const std::optional<std::string> own = sheets_[i].name;
    for (auto& row : (*model)->rows()) {
      for (auto& cell : row.cells) {
        // A cheap filter: without a letter f in the cell's inner XML there can be no formula
        // element to parse.
        if (cell.inner.find('f') == std::string_view::npos) continue;
        const auto formula = SheetModel::formula_of(cell);
        if (!formula || formula->empty()) continue;
        const std::string changed = rewrite(*formula, own);
        // Cells with unchanged formulas are left alone, so a sheet that merely mentions the needle
        // is not marked for rewriting.
        if (changed == *formula) continue;
        (*model)->replace_formula(cell, changed);
        (*model)->touch();
      }
    }
    auto doc = (*model)->skeleton();
    if (!doc) return std::unexpected(doc.error());
    bool changed_any = false;
    // These elements hold the formulas of conditional formatting and data validation, which sit
    // outside the cells. local-name() matches them with or without a namespace prefix.
    for (pugi::xpath_node node :
         (*doc)->select_nodes("//*[local-name()='formula' or local-name()='formula1' or local-name()='formula2']")) {
      pugi::xml_node n = node.node();
      const std::string text = n.text().get();
      const std::string changed = rewrite(text, own);
      if (changed != text) {
        n.text().set(changed.c_str());
        changed_any = true;
      }
    }
    if (changed_any) (*model)->touch();
  }
  // Defined names.
  pugi::xml_node names = child_local(workbook_->document_element(), "definedNames");
  // With no definedNames element the node is null and the loop does not run.
  for (pugi::xml_node n : names.children()) {
    const std::string text = n.text().get();
    const std::string changed = rewrite(text, std::nullopt);
    if (changed != text) {
      n.text().set(changed.c_str());
      workbook_dirty_ = true;
    }
  }
  // Chart series and pivot sources in other parts.
  for (const auto& name : package_.names()) {
    // Only chart parts are handled here; rename_sheet deals with the sheet name in pivot caches
    // itself.
    const bool chart = name.starts_with("xl/charts/chart") && name.ends_with(".xml");
    if (!chart || std::find(removed_.begin(), removed_.end(), name) != removed_.end()) continue;
    auto text = part_text(name);
    if (!text) return std::unexpected(text.error());
    if (!may_mention(*text, needle)) continue;
    auto doc = parse_doc(*text);
    if (!doc) return std::unexpected(doc.error());
    bool changed_any = false;
    for (pugi::xpath_node node : (*doc)->select_nodes("//*[local-name()='f']")) {
      const std::string f = node.node().text().get();
      const std::string changed = rewrite(f, std::nullopt);
      if (changed != f) {
        node.node().text().set(changed.c_str());
        changed_any = true;
      }
    }
    // Stored as replaced bytes, which part_text returns to the next rewrite, so successive
    // operations on the same chart add up.
    if (changed_any) replaced_[name] = write_document(**doc);
  }
  return {};
}

// Changes the name in the workbook and in sheets_, then in formulas, charts and pivot sources that
// refer to it. The index must be valid and the new name already checked.
std::expected<void, base::Failure> XlsxEditor::rename_sheet(std::size_t index, const std::string& name) {
  // A copy is needed, since the entry is overwritten below while the old name is still being
  // searched for.
  const std::string old = sheets_[index].name;
  pugi::xml_node sheets = child_local(workbook_->document_element(), "sheets");
  std::size_t k = 0;
  for (pugi::xml_node s : sheets.children()) {
    if (local(s.name()) != "sheet") continue;
    // Counts only sheet elements, just as load() does, so k lines up with the index into sheets_.
    if (k++ == index) s.attribute("name").set_value(name.c_str());
  }
  workbook_dirty_ = true;
  sheets_[index].name = name;
  auto rename = [&](std::string_view formula, const std::optional<std::string>&) {
    return rewrite_formula_refs(formula, [&](FormulaRef& ref) {
      if (ref.external) return;
      // A reference across several sheets, such as Old:Other!A1, carries two names, and either may
      // be the renamed one. References into other workbooks are left alone even when the sheet
      // name is the same.
      if (ref.sheet && iequals(*ref.sheet, old)) ref.sheet = name;
      if (ref.last_sheet && iequals(*ref.last_sheet, old)) ref.last_sheet = name;
    });
  };
  // No sheet has to be forced here: a reference without a sheet name does not change on a rename.
  if (auto ok = rewrite_formulas(old, std::nullopt, rename); !ok) return ok;
  // Pivot caches name their source sheet in an attribute.
  for (const auto& part : package_.names()) {
    if (!part.starts_with("xl/pivotCache/pivotCacheDefinition") || !part.ends_with(".xml")) continue;
    auto text = part_text(part);
    if (!text || !may_mention(*text, old)) continue;
    auto doc = parse_doc(*text);
    if (!doc) return std::unexpected(doc.error());
    bool changed = false;
    // worksheetSource is where a pivot cache stores the sheet its data came from.
    for (pugi::xpath_node node : (*doc)->select_nodes("//*[local-name()='worksheetSource']")) {
      pugi::xml_attribute sheet_attr = node.node().attribute("sheet");
      if (sheet_attr && iequals(sheet_attr.value(), old)) {
        sheet_attr.set_value(name.c_str());
        changed = true;
      }
    }
    if (changed) replaced_[part] = write_document(**doc);
  }
  return {};
}

// Runs in a fixed order: references are invalidated while the sheet is still listed, then the
// workbook entries, relationship and parts go, and the two vectors are shortened last because the
// earlier steps still use the index.
std::expected<void, base::Failure> XlsxEditor::delete_sheet(std::size_t index) {
  const std::string old = sheets_[index].name;
  // References to the sheet become #REF!, as a spreadsheet program does when a sheet goes.
  auto invalidate = [&](std::string_view formula, const std::optional<std::string>&) {
    return rewrite_formula_refs(formula, [&](FormulaRef& ref) {
      // References spanning several sheets are left as they are, as are those without a sheet
      // name, which point to the sheet they stand on.
      if (ref.external || ref.last_sheet || !ref.sheet || !iequals(*ref.sheet, old)) return;
      ref.invalid = true;
    });
  };
  if (auto ok = rewrite_formulas(old, std::nullopt, invalidate); !ok) return ok;
  pugi::xml_node root = workbook_->document_element();
  pugi::xml_node sheets = child_local(root, "sheets");
  std::size_t k = 0;
  std::string rid;
  for (pugi::xml_node s : sheets.children()) {
    if (local(s.name()) != "sheet") continue;
    if (k++ != index) continue;
    for (pugi::xml_attribute a : s.attributes())
      if (local(a.name()) == "id" && std::string_view(a.name()).find(':') != std::string_view::npos) rid = a.value();
    sheets.remove_child(s);
    break;
  }
  // Names scoped to the sheet go; scopes of later sheets move down by one.
  if (pugi::xml_node names = child_local(root, "definedNames")) {
    // Nodes are collected first and removed after the loop, so the iteration does not run over a
    // removed node. localSheetId is a zero-based position: deleting sheet 1 drops names scoped to
    // 1 and turns scope 2 into 1.
    std::vector<pugi::xml_node> drop;
    for (pugi::xml_node n : names.children()) {
      pugi::xml_attribute scope = n.attribute("localSheetId");
      if (!scope) continue;
      const auto id = scope.as_ullong();
      if (id == index)
        drop.push_back(n);
      else if (id > index)
        scope.set_value(std::to_string(id - 1).c_str());
    }
    for (auto n : drop) names.remove_child(n);
    if (!names.first_child()) root.remove_child(names);
  }
  if (pugi::xml_node views = child_local(root, "bookViews")) {
    for (pugi::xml_node v : views.children()) {
      for (const char* attr : {"activeTab", "firstSheet"}) {
        pugi::xml_attribute a = v.attribute(attr);
        if (!a) continue;
        auto value = a.as_ullong();
        // sheets_ still counts the deleted sheet, so size() - 1 is the new number of sheets. With
        // three sheets, deleting index 2 while tab 2 is active selects tab 1; deleting index 0
        // with tab 0 active keeps 0.
        if (value > index || value >= sheets_.size() - 1) value = value > 0 ? value - 1 : 0;
        a.set_value(std::to_string(value).c_str());
      }
    }
  }
  workbook_dirty_ = true;
  auto rels = rels_doc();
  if (!rels) return std::unexpected(rels.error());
  for (pugi::xml_node rel : (*rels)->document_element().children()) {
    if (rid != rel.attribute("Id").value()) continue;
    (*rels)->document_element().remove_child(rel);
    rels_dirty_ = true;
    break;
  }
  // Copied because the entry is erased below.
  const std::string part = sheets_[index].part;
  if (!part.empty()) {
    remove_part(part);
    if (package_.has(sheet_rels_part(part))) remove_part(sheet_rels_part(part));
  }
  // Both vectors shrink together, and the indices of later sheets drop by one, in step with the
  // localSheetId values adjusted above.
  sheets_.erase(sheets_.begin() + static_cast<std::ptrdiff_t>(index));
  models_.erase(models_.begin() + static_cast<std::ptrdiff_t>(index));
  // Needed because formulas may now hold #REF!, and the calculation chain may still list cells of
  // the deleted sheet.
  request_full_recalc();
  return {};
}

// Keeps the hidden defined name in which Excel records a sheet's AutoFilter range. An existing one
// for this sheet is overwritten, so there are no duplicates.
std::expected<void, base::Failure> XlsxEditor::set_filter_name(std::size_t index, const std::string& reference) {
  pugi::xml_node root = workbook_->document_element();
  const std::string p = prefix_of(root);
  pugi::xml_node names = child_local(root, "definedNames");
  if (!names) {
    pugi::xml_node sheets = child_local(root, "sheets");
    // definedNames follows sheets, functionGroups and externalReferences.
    pugi::xml_node after = sheets;
    // The later of the two elements that exists wins, so the new element lands behind all those
    // that must precede it.
    for (const char* n : {"functionGroups", "externalReferences"})
      if (pugi::xml_node c = child_local(root, n)) after = c;
    names = root.insert_child_after((p + "definedNames").c_str(), after);
  }
  pugi::xml_node found;
  // Each sheet can have its own name of this kind, so the scope is compared too. The UINT64_MAX
  // default keeps a name without localSheetId from being taken for sheet 0.
  for (pugi::xml_node n : names.children())
    if (std::string_view(n.attribute("name").value()) == "_xlnm._FilterDatabase" &&
        n.attribute("localSheetId").as_ullong(UINT64_MAX) == index)
      found = n;
  if (!found) {
    found = names.append_child((p + "definedName").c_str());
    found.append_attribute("name").set_value("_xlnm._FilterDatabase");
    found.append_attribute("localSheetId").set_value(std::to_string(index).c_str());
    found.append_attribute("hidden").set_value("1");
  }
  found.text().set(reference.c_str());
  workbook_dirty_ = true;
  return {};
}

// Lists, as text for the user, the features tied to this sheet such as tables, drawings, comments
// and pivot sources; returns nothing when none is found. It changes nothing itself.
std::optional<std::string> XlsxEditor::structure_blockers(std::size_t index) const {
  const std::string& part = sheets_[index].part;
  const std::string rels_part = sheet_rels_part(part);
  std::vector<std::string> found;
  if (package_.has(rels_part)) {
    auto text = package_.read(rels_part);
    if (text) {
      // The closing quote ties the match to the end of a relationship type. A target such as
      // ../tables/table1.xml does not contain this text.
      if (text->find("/table\"") != std::string::npos) found.push_back("таблицы (Ctrl+T)");
      if (text->find("/drawing\"") != std::string::npos) found.push_back("диаграммы или рисунки");
      if (text->find("/comments\"") != std::string::npos || text->find("/vmlDrawing\"") != std::string::npos)
        found.push_back("примечания");
      if (text->find("/pivotTable\"") != std::string::npos) found.push_back("сводные таблицы");
      if (text->find("threadedComment") != std::string::npos) found.push_back("цепочки примечаний");
    }
  }
  for (const auto& name : package_.names()) {
    if (!name.starts_with("xl/pivotCache/pivotCacheDefinition")) continue;
    auto text = package_.read(name);
    // The name is escaped as it would stand in an attribute, so a sheet called R&D is searched for
    // as R&amp;D.
    if (text && text->find("sheet=\"" + xml_escape(sheets_[index].name, true) + "\"") != std::string::npos) {
      found.push_back("источник сводной таблицы");
      break;
    }
  }
  if (found.empty()) return std::nullopt;
  std::string list;
  for (const auto& f : found) list += (list.empty() ? "" : ", ") + f;
  return list;
}

// Adjusts references to this sheet after count rows or columns are inserted or deleted at at.
// References lying wholly in a deleted band become invalid, and others are shifted, widened or
// shortened by move_span.
std::expected<void, base::Failure> XlsxEditor::rewrite_references(std::size_t index, Axis axis, std::uint32_t at,
                                                                  std::uint32_t count, bool deleting) {
  if (auto moved = sheet(index)) (*moved)->mark_moved();
  const std::string name = sheets_[index].name;
  const std::uint32_t limit = axis == Axis::Rows ? kMaxRows : kMaxColumns;
  auto fix = [&](FormulaRef& ref, bool on_sheet) {
    if (ref.external || ref.last_sheet) return;
    // A reference without a sheet name points to the sheet its formula stands on. With no such
    // sheet, as in defined names and charts, it is left unchanged.
    const bool targets = ref.sheet ? iequals(*ref.sheet, name) : on_sheet;
    if (!targets || (!ref.first.row && !ref.first.col)) return;
    auto& first = axis == Axis::Rows ? ref.first.row : ref.first.col;
    if (!first) return;  // a whole row or column on the other axis does not move
    if (!ref.last) {
      // UINT32_MAX switches off the clipping in move_span, so overflow shows up here instead of
      // being hidden. Inserting one row at 1 moves a reference to row 1048576 to 1048577, which is
      // past the limit and makes it invalid.
      const auto moved = move_span(*first, *first, at, count, deleting, UINT32_MAX);
      if (!moved || moved->first > limit)
        ref.invalid = true;
      else
        first = moved->first;
      return;
    }
    auto& last = axis == Axis::Rows ? ref.last->row : ref.last->col;
    // move_span returns ascending ends, so the original direction is restored afterwards.
    // Inserting one row at 5 turns B10:B2 into B11:B2.
    const bool reversed = *first > *last;
    const auto moved = move_span(*first, *last, at, count, deleting, UINT32_MAX);
    if (!moved || moved->second > limit) {
      ref.invalid = true;
      return;
    }
    first = reversed ? moved->second : moved->first;
    last = reversed ? moved->first : moved->second;
  };
  bool overflow = false;
  auto rewrite = [&](std::string_view formula, const std::optional<std::string>& sheet_of_formula) {
    const bool on_sheet = sheet_of_formula && iequals(*sheet_of_formula, name);
    return rewrite_formula_refs(formula, [&](FormulaRef& ref) {
      // A reference that was already #REF! must not be counted as overflow caused by this
      // insertion.
      const bool was_valid = !ref.invalid;
      fix(ref, on_sheet);
      // Losing a reference is the expected result of a deletion, but an insertion should not
      // destroy one, so there it is recorded as an error.
      if (was_valid && ref.invalid && !deleting) overflow = true;
    });
  };
  // The edited sheet is passed as always because its own formulas usually refer to it without
  // naming it, and the search for the name would miss them.
  if (auto ok = rewrite_formulas(name, index, rewrite); !ok) return ok;
  // Detected after the formulas have been rewritten in memory, so the editor must not be saved
  // after this error. xlsx_edit discards it whenever an operation fails.
  if (overflow)
    return std::unexpected(
        std::string("после вставки формула ссылалась бы за пределы листа (за строку 1048576 или колонку "
                    "XFD); сначала измените такие ссылки"));
  return {};
}

// Builds the new archive in two passes: the original entries in their order, edited, copied or
// left out, and then parts that did not exist before. Nothing is written to disk here.
std::expected<std::string, base::Failure> XlsxEditor::serialize() {
  std::map<std::string, Pieces> sheet_texts;
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    // Sheets that were only read, or never loaded, keep their original bytes.
    if (!models_[i] || !models_[i]->dirty()) continue;
    auto text = models_[i]->serialize();
    if (!text) return std::unexpected(text.error());
    sheet_texts[sheets_[i].part] = std::move(*text);
  }
  // A new sheet has its initial XML in replaced_; if it was edited as well, the text from its
  // model takes precedence.
  auto add_new = [&](ZipWriter& out, const std::string& name, const std::string& bytes) {
    const auto it = sheet_texts.find(name);
    return it != sheet_texts.end() ? out.add(name, it->second) : out.add(name, bytes);
  };
  if (workbook_dirty_) replaced_[workbook_part_] = write_document(*workbook_);
  if (rels_dirty_ && rels_) replaced_[workbook_rels_part_] = write_document(*rels_);
  if (content_types_dirty_ && content_types_) replaced_["[Content_Types].xml"] = write_document(*content_types_);
  // Styles have no dirty flag, so the part is written again whenever it was loaded, even without a
  // change.
  if (styles_) replaced_[styles_part_] = styles_->serialize();
  ZipWriter out = package_writer();
  std::vector<std::string> written;
  for (std::size_t i = 0; i < package_.names().size(); ++i) {
    const std::string& name = package_.names()[i];
    // Removal is tested first, so it wins over edited text or replacement bytes for the same name.
    if (std::find(removed_.begin(), removed_.end(), name) != removed_.end()) continue;
    if (const auto it = sheet_texts.find(name); it != sheet_texts.end()) {
      if (auto ok = out.add(name, it->second); !ok) return std::unexpected(ok.error());
      written.push_back(name);
      continue;
    }
    if (const auto it = replaced_.find(name); it != replaced_.end()) {
      if (auto ok = out.add(name, it->second); !ok) return std::unexpected(ok.error());
      written.push_back(name);
      continue;
    }
    // Untouched entries are taken over by index from the open archive. If that fails, the part is
    // read and added afresh, so one awkward entry does not stop the save.
    if (auto copied = copy_raw(out, package_.handle(), i, name); !copied) {
      auto text = package_.read(name, kMaxPartBytes);
      if (!text) return std::unexpected(text.error());
      if (auto ok = out.add(name, *text); !ok) return std::unexpected(ok.error());
    }
    written.push_back(name);
  }
  // Parts from the package were handled above, and adding them again would give the archive two
  // entries with one name. What remains are new parts, such as added sheets or a created styles
  // part.
  for (const auto& [name, bytes] : replaced_) {
    if (std::find(written.begin(), written.end(), name) != written.end()) continue;
    if (std::find(removed_.begin(), removed_.end(), name) != removed_.end()) continue;
    if (auto ok = add_new(out, name, bytes); !ok) return std::unexpected(ok.error());
  }
  // The archive has to be finished before its bytes are taken, since a ZIP file ends with its
  // central directory.
  if (auto finished = out.finish(); !finished) return std::unexpected(finished.error());
  return out.take();
}

}  // namespace nivora::tools::sheets
