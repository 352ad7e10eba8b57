// Opening a .docx package with libzip and reading its body with the streaming XML reader.
#include "tools/docx/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/docx/xml_reader.hpp"
#include "tools/files/common.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::docx {
namespace {

// Matched as an exact, case-sensitive entry name, both when a package is opened and when its plain
// text is read.
constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kNoDocumentPart = "В документе нет word/document.xml — это не документ Word";

using ZipHandle = std::unique_ptr<zip_t, decltype(&zip_discard)>;

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // Copied into a string before zip_error_fini, because the text belongs to the error object.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Gigabytes are used for whole multiples alone, so 1.5 GiB reads as 1536 МБ; megabytes are rounded
// down.
std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1ULL << 30) && bytes % (1ULL << 30) == 0) return std::to_string(bytes >> 30) + " ГБ";
  if (bytes >= (1ULL << 20)) return std::to_string(bytes >> 20) + " МБ";
  return std::to_string(bytes) + " байт";
}

// Word saves a document with a password to open as an OLE compound file that holds the encrypted package
// in a stream named "EncryptedPackage". Directory entries are 128 bytes and start with their UTF-16LE
// name, and sectors are multiples of 128 bytes, so the name is looked for at those offsets only.
bool is_encrypted_office_file(int fd) {
  static constexpr unsigned char kCompoundFile[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  static constexpr char16_t kStream[] = u"EncryptedPackage";
  unsigned char magic[sizeof kCompoundFile];
  // pread takes its own offset, so it does not matter where the failed zip_fdopen left the file
  // position. A file shorter than the signature is not encrypted in this sense.
  if (::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic, kCompoundFile, sizeof magic) != 0) {
    return false;
  }
  std::string name;
  for (char16_t c : std::u16string_view(kStream)) {
    name += static_cast<char>(c & 0xFF);
    name += static_cast<char>(c >> 8);
  }
  // The two zero bytes end the name in UTF-16, so a longer name that merely begins the same way
  // does not match. The needle is 34 bytes: 16 characters of two bytes and the terminator.
  name.append(2, '\0');
  std::vector<char> block(1 << 16);
  for (off_t at = 0;; at += static_cast<off_t>(block.size())) {
    const ssize_t got = ::pread(fd, block.data(), block.size(), at);
    if (got <= 0) return false;
    // The block size of 65536 is a multiple of 128, so the steps stay aligned from one block to
    // the next. The bound keeps the comparison within the bytes really read.
    for (std::size_t entry = 0; entry + name.size() <= static_cast<std::size_t>(got); entry += 128) {
      if (std::memcmp(block.data() + entry, name.data(), name.size()) == 0) return true;
    }
  }
}

// Opens the file first (so that a missing or locked file says so), then reads it as an archive.
std::expected<ZipHandle, base::Failure> open_archive(const std::filesystem::path& path) {
  // Non-blocking, so that a named pipe cannot hold the call; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    return std::unexpected(
        base::read_failure("Документ не открыт: " + path_text(path) + ": " + files::errno_text(error), error));
  }
  // Zeroed so that a failed fstat leaves no file type behind: S_ISDIR is then false and the
  // message uses EINVAL.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(base::refused("Документ не открыт: " + path_text(path) + ": " + files::errno_text(error)));
  }
  int code = 0;
  zip_t* zip = zip_fdopen(fd, 0, &code);
  if (zip == nullptr) {
    // Looked at before the descriptor is closed, and only after libzip has refused the file, since
    // a password-protected document is a compound file and not a ZIP archive.
    const bool encrypted = is_encrypted_office_file(fd);
    ::close(fd);
    if (encrypted) return std::unexpected(base::refused("Документ Word защищён паролем на открытие"));
    return std::unexpected(
        base::parse_failure("Это не документ Word (не zip): " +
                            (code == ZIP_ER_NOZIP ? std::string("в файле нет оглавления ZIP") : zip_code_text(code))));
  }
  // After a successful zip_fdopen the descriptor belongs to the archive, so it is not closed here.
  // zip_discard closes it without writing anything back.
  return ZipHandle(zip, &zip_discard);
}

// One entry read whole, within the entry limit and what is left of the total.
std::expected<std::string, base::Failure> read_entry(zip_t* zip, zip_uint64_t index, std::string_view name,
                                                     std::uint64_t declared, const ZipLimits& limits,
                                                     std::uint64_t& total) {
  // Declared in this function so that the entry is closed before the caller's archive handle is
  // discarded.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(zip, index, 0), &zip_fclose);
  if (!file) {
    // libzip's own texts are English; the two a document meets are said here.
    const int code = zip_error_code_zip(zip_get_error(zip));
    if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP) {
      return std::unexpected(
          base::refused("Часть " + std::string(name) + " документа зашифрована — без пароля документ не прочитать"));
    }
    if (code == ZIP_ER_COMPNOTSUPP) {
      return std::unexpected(base::parse_failure("Часть " + std::string(name) +
                                                 " документа сжата методом, который здесь не поддерживается"));
    }
    return std::unexpected(base::parse_failure(zip_strerror(zip)));
  }
  // The declared size is only a hint: it may lie, so it never reserves more than the limits leave, nor
  // more than a few megabytes before the bytes arrive (the string grows with what really comes).
  std::string data;
  // Guards the subtraction: at or past the limit the remainder is 0 instead of wrapping round to a
  // huge number.
  const std::uint64_t left = total < limits.total_bytes ? limits.total_bytes - total : 0;
  data.reserve(static_cast<std::size_t>(std::min({declared, limits.entry_bytes, left, std::uint64_t{4} << 20})));
  char buffer[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(base::parse_failure(zip_file_strerror(file.get())));
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    // Counts the bytes really unpacked, not the declared size. `total` belongs to the caller and
    // runs on across entries, so many middling parts can reach the document limit although each
    // stays under its own.
    total += static_cast<std::uint64_t>(n);
    if (data.size() > limits.entry_bytes) {
      return std::unexpected(base::too_large("Часть " + std::string(name) + " больше " + size_text(limits.entry_bytes) +
                                             " после распаковки — такой документ не читается"));
    }
    if (total > limits.total_bytes) {
      return std::unexpected(base::too_large("Документ больше " + size_text(limits.total_bytes) +
                                             " после распаковки — такой документ не читается"));
    }
  }
  // The string may live on in the package for as long as it is open, so more than 64 KiB of unused
  // room is given back.
  if (data.capacity() > data.size() + (1u << 16)) data.shrink_to_fit();
  return data;
}

// Matches do not overlap and `needle` must not be empty. For comments the needle ends in a space,
// which keeps the w:comments root element from being counted.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::map<std::string, std::string> read_style_names(std::string_view styles_xml) {
  std::map<std::string, std::string> styles;
  // The id of the style being read, empty outside one. A w:name elsewhere in the part is therefore
  // ignored.
  std::optional<std::string> current;
  // A malformed style part ends the reading quietly; the names found so far stay.
  (void)read_xml(styles_xml, [&](const XmlEvent& e) {
    if (e.kind == XmlEventKind::start && e.name == "w:style") {
      auto id = attribute_value(e, "w:styleId");
      // A style without an id clears `current`, so that its name is not filed under another style.
      // If an id occurs twice, the later name replaces the earlier one.
      current = id ? std::optional<std::string>(std::string(*id)) : std::nullopt;
    } else if (e.kind == XmlEventKind::end && e.name == "w:style") {
      current.reset();
    } else if ((e.kind == XmlEventKind::start || e.kind == XmlEventKind::empty) && e.name == "w:name" && current) {
      if (auto value = attribute_value(e, "w:val")) styles[*current] = std::string(*value);
    }
    return true;
  });
  return styles;
}

std::string body_error(const XmlError& error) {
  if (error.undefined_entity) return error.text;
  return "XML документа повреждён: " + error.text;
}

}  // namespace

// Reads every entry in archive order, including parts this code does not interpret, because
// write_docx_package later rebuilds the file from this list. One running total limits them all
// together.
std::expected<DocxPackage, base::Failure> open_docx(const std::filesystem::path& path, const ZipLimits& limits) {
  auto zip = open_archive(path);
  if (!zip) return std::unexpected(zip.error());
  DocxPackage package;
  std::optional<std::string> styles_xml;
  bool has_document = false;
  std::uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(zip->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip->get(), index, 0, &st) != 0) return std::unexpected(std::string(zip_strerror(zip->get())));
    std::string name = (st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr ? st.name : "";
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    auto data = read_entry(zip->get(), index, name, declared, limits, total);
    if (!data) return std::unexpected(data.error());
    // document_xml is a copy made valid as UTF-8, for parsing and rewriting, while `parts` keeps
    // the bytes as read. The copy has to be made before the data is moved into `parts`. If the
    // name occurs twice, the later entry is used.
    if (name == kDocumentPart) {
      package.document_xml = base::lossy_utf8(*data);
      has_document = true;
    } else if (name == "word/styles.xml") {
      styles_xml = base::lossy_utf8(*data);
    } else if (name == "word/comments.xml") {
      package.comments = count_occurrences(base::lossy_utf8(*data), "<w:comment ");
    }
    package.parts.push_back(PackagePart{std::move(name), std::move(*data)});
  }
  if (!has_document) return std::unexpected(base::parse_failure(std::string(kNoDocumentPart)));
  // Without a style part the map stays empty and the document still opens.
  if (styles_xml) package.styles = read_style_names(*styles_xml);
  return package;
}

// Turns the event stream into blocks in one pass, with depth counters in place of a tree.
// Paragraphs outside tables become blocks of their own; those inside a table are gathered into
// cells, rows and then one table block. Text in w:ins is kept and text in w:del is left out, so
// the result reads as if the tracked changes were accepted.
std::expected<DocxBody, base::Failure> parse_docx_body(std::string_view document_xml) {
  struct OpenParagraph {
    std::string text;
    std::optional<std::string> style;
    std::optional<std::size_t> slot;  // its place among the blocks, reserved when it opened outside tables
  };
  DocxBody body;
  std::vector<OpenParagraph> open;  // innermost last: a text box's paragraphs sit inside a run of another
  std::vector<bool> filled;         // per block: a reserved paragraph slot that has been closed
  bool in_text = false;
  std::uint64_t deletion_depth = 0;
  std::uint64_t table_depth = 0;
  std::uint64_t fallback_depth = 0;
  std::uint64_t tab_stops_depth = 0;  // inside w:tabs, an empty w:tab is a tab stop, not a tab character
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;

  auto open_paragraph = [&] {
    OpenParagraph p;
    if (table_depth == 0) {
      // Reserving the place on opening keeps the order of the document: a paragraph takes slot 0,
      // the text box inside it slot 1, and although the inner one closes first, the outer still
      // comes out ahead. An index is kept because the vector may move its elements as it grows.
      p.slot = body.blocks.size();
      body.blocks.emplace_back(DocxParagraph{});
      // `filled` has one entry per block, so whatever adds a block must add here as well; the
      // clean-up at the end indexes both.
      filled.push_back(false);
    }
    open.push_back(std::move(p));
  };
  auto close_paragraph = [&] {
    if (open.empty()) return;
    OpenParagraph p = std::move(open.back());
    open.pop_back();
    if (p.slot) {
      body.blocks[*p.slot] = DocxParagraph{std::move(p.text), std::move(p.style)};
      filled[*p.slot] = true;
    } else if (table_depth >= 1) {
      // Paragraphs of a cell are joined by newlines: "a" and "b" give "a\nb". Empty paragraphs
      // before the first text leave nothing, while one between two texts leaves a blank line.
      if (!cell.empty()) cell += '\n';
      cell += p.text;
    }
  };

  auto result = read_xml(document_xml, [&](const XmlEvent& e) {
    // mc:Fallback repeats the content of its mc:Choice for readers that do not know the newer
    // markup, so it is skipped whole to avoid taking the text twice. Until the count is back to 0
    // no other event is looked at.
    if (fallback_depth > 0) {
      if (e.name == "mc:Fallback") {
        if (e.kind == XmlEventKind::start) ++fallback_depth;
        if (e.kind == XmlEventKind::end) --fallback_depth;
      }
      return true;
    }
    switch (e.kind) {
      case XmlEventKind::start:
        if (e.name == "w:p") {
          open_paragraph();
        } else if (e.name == "w:t") {
          // Only text inside w:t is kept, which leaves out white space between elements and the
          // instructions of fields.
          in_text = true;
        } else if (e.name == "w:pStyle") {
          if (!open.empty()) {
            auto v = attribute_value(e, "w:val");
            open.back().style = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
          }
        } else if (e.name == "w:tbl") {
          // Rows and cells are tracked at depth 1 alone. A table nested in a cell adds no rows;
          // its paragraphs run into the text of the outer cell.
          if (table_depth == 0) rows.clear();
          ++table_depth;
        } else if (e.name == "w:tr") {
          if (table_depth == 1) row.clear();
        } else if (e.name == "w:tc") {
          if (table_depth == 1) cell.clear();
        } else if (e.name == "w:del") {
          // Counted on start events, so a self-closed w:del, such as the mark of a deleted
          // paragraph end, changes neither the count nor the depth. The same goes for w:ins.
          ++body.deletions;
          ++deletion_depth;
        } else if (e.name == "w:ins") {
          ++body.insertions;
        } else if (e.name == "mc:Fallback") {
          fallback_depth = 1;
        } else if (e.name == "w:tabs") {
          ++tab_stops_depth;
        }
        break;
      case XmlEventKind::end:
        if (e.name == "w:p") {
          close_paragraph();
        } else if (e.name == "w:t") {
          in_text = false;
        } else if (e.name == "w:tc") {
          // The cell is trimmed here and cleared when the next one starts.
          if (table_depth == 1) row.emplace_back(base::trim_unicode_space(cell));
        } else if (e.name == "w:tr") {
          if (table_depth == 1) {
            rows.push_back(std::move(row));
            row.clear();
          }
        } else if (e.name == "w:tbl") {
          if (table_depth == 1) {
            // A table is added when it ends, not when it starts. The order still holds, because
            // paragraphs inside a table reserve no slots and so nothing is added in between.
            body.blocks.emplace_back(DocxTable{std::move(rows)});
            filled.push_back(true);
            rows.clear();
          }
          // Lowered after the test above, which needs the depth with this table still counted.
          if (table_depth > 0) --table_depth;
        } else if (e.name == "w:del") {
          if (deletion_depth > 0) --deletion_depth;
        } else if (e.name == "w:tabs") {
          if (tab_stops_depth > 0) --tab_stops_depth;
        }
        break;
      case XmlEventKind::empty:
        // <w:p/> is a paragraph with nothing in it, a blank line like <w:p></w:p>.
        if (e.name == "w:p") {
          open_paragraph();
          close_paragraph();
          break;
        }
        if (open.empty()) break;
        // The kind of break is not looked at, so a page break becomes a newline too.
        if (e.name == "w:br" || e.name == "w:cr") {
          open.back().text += '\n';
        } else if (e.name == "w:tab" && tab_stops_depth == 0) {
          open.back().text += '\t';
        } else if (e.name == "w:pStyle") {
          auto v = attribute_value(e, "w:val");
          open.back().style = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
        }
        break;
      case XmlEventKind::text:
        // Goes to the innermost open paragraph, so the words of a text box do not mix with those
        // of the paragraph around it.
        if (!open.empty() && in_text && deletion_depth == 0 && !e.in_cdata) open.back().text.append(e.text);
        break;
      default:
        break;
    }
    return true;
  });
  if (!result) return std::unexpected(base::parse_failure(body_error(result.error())));
  // Well-formed XML closes every paragraph it opens; anything left unfinished is dropped.
  if (!open.empty()) {
    std::vector<DocxBlock> kept;
    for (std::size_t i = 0; i < body.blocks.size(); ++i) {
      // Blocks whose paragraph was opened but not closed are still empty placeholders and are left
      // out.
      if (filled[i]) kept.push_back(std::move(body.blocks[i]));
    }
    body.blocks = std::move(kept);
  }
  return body;
}

// A plainer reading than parse_docx_body: it unpacks the body part alone and joins all its
// character data outside CDATA, with a newline at each paragraph end. Tables, deletions and
// fallback content get no special treatment, and a self-closed w:p adds no newline.
std::expected<std::string, base::Failure> docx_plain_text(const std::filesystem::path& path, const ZipLimits& limits) {
  auto zip = open_archive(path);
  if (!zip) return std::unexpected(zip.error());
  const zip_int64_t index = zip_name_locate(zip->get(), std::string(kDocumentPart).c_str(), 0);
  if (index < 0) return std::unexpected(base::parse_failure(std::string(kNoDocumentPart)));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip->get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return std::unexpected(std::string(zip_strerror(zip->get())));
  }
  std::uint64_t total = 0;
  auto data = read_entry(zip->get(), static_cast<zip_uint64_t>(index), kDocumentPart,
                         (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0, limits, total);
  if (!data) return std::unexpected(data.error());
  // Here bytes that are not UTF-8 are an error, whereas open_docx converts them and goes on.
  if (!base::is_valid_utf8(*data))
    return std::unexpected(base::parse_failure("word/document.xml не в кодировке UTF-8"));
  std::string text;
  auto result = read_xml(*data, [&](const XmlEvent& e) {
    if (e.kind == XmlEventKind::text && !e.in_cdata) {
      text.append(e.text);
    } else if (e.kind == XmlEventKind::end && e.name == "w:p") {
      text += '\n';
    }
    return true;
  });
  if (!result) return std::unexpected(base::parse_failure(result.error().text));
  return text;
}

}  // namespace nivora::tools::docx
