// WordprocessingML writing: paragraphs, lists and tables as document XML, block lists rendered, and the
// one-pass rewrite of an existing document body (replacements, paragraph deletions and insertions).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::tools::docx {

using Json = nlohmann::json;

// &, <, > and " as entity references. Characters that XML 1.0 does not allow (control characters
// other than tab, line feed and carriage return, lone surrogates, U+FFFE and U+FFFF) are left out, so
// that no text from outside can make the document unreadable.
[[nodiscard]] std::string xml_escape(std::string_view text);

// The member of a JSON object under `key`; null for a missing key or a value that is not an object.
[[nodiscard]] const Json* json_member(const Json& object, const char* key);

// A string's text; null or nothing gives ""; anything else its compact JSON text.
[[nodiscard]] std::string value_text(const Json* value);

[[nodiscard]] std::string paragraph_xml(std::string_view text, const std::optional<std::string>& style, bool bold);
// One paragraph per line (split at every line feed, empty pieces included).
[[nodiscard]] std::string paragraphs_by_line_xml(std::string_view text, const std::optional<std::string>& style,
                                                 bool bold);

using TableRows = std::vector<std::vector<std::string>>;
[[nodiscard]] std::expected<TableRows, base::Failure> table_rows_arg(const Json* value);
[[nodiscard]] std::string table_xml(const TableRows& rows, bool header);

// 1 to 3 from a JSON number (0 and other values give 1, above 3 gives 3).
[[nodiscard]] int heading_style_level(const Json* value);

[[nodiscard]] std::expected<std::string, base::Failure> render_docx_blocks(const Json& blocks);

struct Replacement {
  std::string find;
  std::string replacement;
  bool ignore_case = false;
};
struct Insertion {
  std::string anchor;
  std::string xml;
};
struct EditPlan {
  std::vector<Replacement> replacements;
  std::vector<std::string> deletions;
  std::vector<Insertion> insertions;
};
struct RewriteResult {
  std::string xml;
  std::uint64_t replacements_made = 0;
  std::uint64_t paragraphs_deleted = 0;
  std::uint64_t paragraphs_inserted = 0;
  std::vector<std::uint64_t> matches;  // per replacement of the plan, in plan order
};

// Everything the plan does not touch stays byte for byte as it was. A paragraph that holds others
// (a text box inside one of its runs) is held whole; each paragraph is matched on its own text, and
// only paragraphs outside tables and text boxes are deleted, so the result stays well-formed. A
// replacement changes only the text of the runs its match covers and takes the formatting of the run
// where the match begins.
[[nodiscard]] std::expected<RewriteResult, base::Failure> rewrite_document_xml(std::string_view xml,
                                                                               const EditPlan& plan);

}  // namespace nivora::tools::docx
