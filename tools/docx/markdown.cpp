// Markdown to document blocks through cmark-gfm (CommonMark with the pipe-table extension).
#include "tools/docx/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "tools/args.hpp"
#include "tools/paths.hpp"
#include "tools/text.hpp"

namespace nivora::tools::docx {
namespace {

using Json = nlohmann::json;

bool is_type(cmark_node* node, const char* name) {
  const char* type = cmark_node_get_type_string(node);
  return type != nullptr && std::strcmp(type, name) == 0;
}

// The text a reader sees: marks dropped, code and HTML as written, line breaks as spaces.
void inline_text(cmark_node* node, std::string& out) {
  for (cmark_node* child = cmark_node_first_child(node); child != nullptr; child = cmark_node_next(child)) {
    switch (cmark_node_get_type(child)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
        if (const char* literal = cmark_node_get_literal(child)) out += literal;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        inline_text(child, out);
        break;
    }
  }
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

std::string node_text(cmark_node* node) {
  std::string out;
  inline_text(node, out);
  return trimmed(out);
}

// The whole paragraph is one strong span (blank text around it aside).
bool wholly_strong(cmark_node* paragraph) {
  int strong = 0;
  for (cmark_node* child = cmark_node_first_child(paragraph); child != nullptr; child = cmark_node_next(child)) {
    if (cmark_node_get_type(child) == CMARK_NODE_STRONG) {
      ++strong;
      continue;
    }
    if (cmark_node_get_type(child) == CMARK_NODE_TEXT) {
      const char* literal = cmark_node_get_literal(child);
      if (literal == nullptr || trim_unicode_space(literal).empty()) continue;
    }
    return false;
  }
  return strong == 1;
}

class BlockMapper {
 public:
  void blocks_of(cmark_node* container) {
    for (cmark_node* node = cmark_node_first_child(container); node != nullptr; node = cmark_node_next(node)) {
      block(node);
    }
  }
  Json take() { return std::move(out_); }

 private:
  void block(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HEADING: {
        std::string text = node_text(node);
        if (text.empty()) return;
        out_.push_back(Json{{"type", "heading"}, {"level", std::min(cmark_node_get_heading_level(node), 3)},
                            {"text", std::move(text)}});
        return;
      }
      case CMARK_NODE_PARAGRAPH: {
        std::string text = node_text(node);
        if (text.empty()) return;
        out_.push_back(Json{{"type", "paragraph"}, {"text", std::move(text)}, {"bold", wholly_strong(node)}});
        return;
      }
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK: {
        std::string text(cmark_node_get_literal(node) != nullptr ? cmark_node_get_literal(node) : "");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (trim_unicode_space(text).empty()) return;
        out_.push_back(Json{{"type", "paragraph"}, {"text", std::move(text)}, {"bold", false}});
        return;
      }
      case CMARK_NODE_LIST: {
        const char* kind = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST ? "numbered" : "bullets";
        Json items = Json::array();
        list_items(node, items);
        if (items.empty()) return;
        // Lists of one kind that follow each other are one list (a changed bullet character or
        // delimiter starts a new list in CommonMark).
        if (!out_.empty() && out_.back()["type"] == kind) {
          for (auto& item : items) out_.back()["items"].push_back(std::move(item));
        } else {
          out_.push_back(Json{{"type", kind}, {"items", std::move(items)}});
        }
        return;
      }
      case CMARK_NODE_BLOCK_QUOTE:
        blocks_of(node);
        return;
      default:
        if (is_type(node, "table")) table(node);
        return;
    }
  }

  // Items in order; a nested list's items join the same flat list after their parent item.
  static void list_items(cmark_node* list, Json& items) {
    for (cmark_node* item = cmark_node_first_child(list); item != nullptr; item = cmark_node_next(item)) {
      std::string text;
      std::vector<cmark_node*> nested;
      for (cmark_node* part = cmark_node_first_child(item); part != nullptr; part = cmark_node_next(part)) {
        if (cmark_node_get_type(part) == CMARK_NODE_LIST) {
          nested.push_back(part);
          continue;
        }
        std::string piece;
        if (cmark_node_get_type(part) == CMARK_NODE_CODE_BLOCK || cmark_node_get_type(part) == CMARK_NODE_HTML_BLOCK) {
          piece = trimmed(cmark_node_get_literal(part) != nullptr ? cmark_node_get_literal(part) : "");
        } else {
          piece = node_text(part);
        }
        if (piece.empty()) continue;
        if (!text.empty()) text += ' ';
        text += piece;
      }
      if (!text.empty() || nested.empty()) items.push_back(std::move(text));
      for (cmark_node* sub : nested) list_items(sub, items);
    }
  }

  void table(cmark_node* node) {
    Json rows = Json::array();
    for (cmark_node* row = cmark_node_first_child(node); row != nullptr; row = cmark_node_next(row)) {
      if (!is_type(row, "table_row") && !is_type(row, "table_header")) continue;
      Json cells = Json::array();
      for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell)) {
        cells.push_back(node_text(cell));
      }
      rows.push_back(std::move(cells));
    }
    if (rows.empty()) return;
    out_.push_back(Json{{"type", "table"}, {"rows", std::move(rows)}, {"header", true}});
  }

  Json out_ = Json::array();
};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

Json markdown_to_blocks(std::string_view text) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return Json::array();
  if (cmark_syntax_extension* tables = cmark_find_syntax_extension("table")) {
    cmark_parser_attach_syntax_extension(parser.get(), tables);
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> document(cmark_parser_finish(parser.get()));
  if (!document) return Json::array();
  BlockMapper mapper;
  mapper.blocks_of(document.get());
  return mapper.take();
}

std::expected<Json, std::string> load_markdown_source(std::string_view path_arg) {
  auto path = absolute_path(path_arg);
  if (!path) return std::unexpected(path.error());
  const std::string shown = path_text(*path);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return std::unexpected("source: файла " + shown + " нет — сначала запиши текст write_file");
  }
  const std::string not_text = "source: " + shown + " — не текстовый файл в UTF-8";
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_text);
  const std::string too_big = "source: файл " + shown + " больше 2 МБ — раздели документ на части";
  if (static_cast<std::uint64_t>(st.st_size) > kMarkdownSourceLimit) return std::unexpected(too_big);
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(not_text);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return std::unexpected(not_text);
  }
  // Read at most one byte past the limit, so that a file growing meanwhile cannot be read without bound.
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(not_text);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMarkdownSourceLimit) {
      ::close(fd);
      return std::unexpected(too_big);
    }
  }
  ::close(fd);
  if (!is_valid_utf8(bytes)) return std::unexpected(not_text);
  Json blocks = markdown_to_blocks(bytes);
  if (blocks.empty()) return std::unexpected("source: файл " + shown + " пустой");
  return blocks;
}

}  // namespace nivora::tools::docx
