// Loading, selecting, merging, reducing and writing PDF documents with qpdf.
#include "tools/pdf/pdf_document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <stdexcept>

#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::pdf {
namespace {

namespace fs = std::filesystem;

// The whole text has to be a number: "+7" gives 7, while "3a", "-2", "++7" and 4294967296, which
// does not fit 32 bits, give nothing. Zero is returned as a number; `select_pdf_pages` rejects it.
std::optional<std::uint32_t> page_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool has_page_tree(QPDF& qpdf) {
  QPDFObjectHandle root = qpdf.getTrailer().getKey("/Root");
  return root.isDictionary() && root.getKey("/Pages").isDictionary();
}

// A document without a page tree counts as having no pages. A tree that is there but broken makes
// qpdf throw, which `parse_pdf` uses as its test, so callers need a catch around this.
std::vector<QPDFObjectHandle> all_pages(QPDF& qpdf) {
  if (!has_page_tree(qpdf)) return {};
  return qpdf.getAllPages();
}

// A value of another document brought into `dest`: indirect objects are copied with everything they
// reach, direct containers member by member.
QPDFObjectHandle import_value(QPDF& dest, QPDFObjectHandle value) {
  // qpdf copies foreign objects only through indirect handles and throws for direct ones, hence
  // the walk below. It remembers what it has copied from a document, so an object reached twice is
  // not duplicated.
  if (value.isIndirect()) return dest.copyForeignObject(value);
  if (value.isArray()) {
    QPDFObjectHandle out = QPDFObjectHandle::newArray();
    for (auto& item : value.getArrayAsVector()) out.appendItem(import_value(dest, item));
    return out;
  }
  if (value.isDictionary()) {
    QPDFObjectHandle out = QPDFObjectHandle::newDictionary();
    for (auto& [key, item] : value.getDictAsMap()) out.replaceKey(key, import_value(dest, item));
    return out;
  }
  return value.shallowCopy();
}

// qpdf's output into our own descriptor, every write checked (its stdio writer drops flush errors).
class DescriptorPipeline final : public Pipeline {
 public:
  explicit DescriptorPipeline(int fd) : Pipeline("PDF file", nullptr), fd_(fd) {}
  // A write may take fewer bytes than offered: with 4096 offered and 1000 taken, the next round
  // starts 1000 bytes on with 3096 left.
  void write(unsigned char const* data, size_t len) override {
    while (len > 0) {
      const ssize_t n = ::write(fd_, data, len);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes taken is treated as an I/O error, otherwise the loop could spin forever. The
      // exception travels up through qpdf's writer to the catch in `write_pdf_file`.
      if (n <= 0) throw std::runtime_error(files::errno_text(n < 0 ? errno : EIO));
      data += n;
      len -= static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
    }
  }
  // Nothing is buffered here and no pipeline follows, so there is nothing to flush. The descriptor
  // stays open, as `write_pdf_file` still reads the file back through it.
  void finish() override {}
  [[nodiscard]] std::uint64_t written() const { return written_; }

 private:
  int fd_;
  // Counts the bytes the system accepted, not those offered; `check_written_pdf` compares it with
  // the file's size.
  std::uint64_t written_ = 0;
};

// The file holds `size` bytes and its last bytes carry "%%EOF".
std::expected<void, base::Failure> check_written_pdf(int fd, std::uint64_t size) {
  const std::string incomplete = "файл записан не полностью";
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(files::errno_text(errno));
  // Equality also catches a file that was not empty at the start, whose old tail would outlast a
  // shorter document. Rejecting zero here means that at least one byte is read below.
  if (size == 0 || static_cast<std::uint64_t>(st.st_size) != size) return std::unexpected(incomplete);
  char tail[64];
  // For 10000 bytes this reads 64 from offset 9936; for 40 bytes it reads all 40 from offset 0, so
  // the offset cannot go below zero.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof tail, size));
  ssize_t got = -1;
  do {
    got = ::pread(fd, tail, want, static_cast<off_t>(size - want));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(files::errno_text(errno));
  // The marker is searched for, not expected at the very end, because a line break may follow it.
  if (std::string_view(tail, static_cast<std::size_t>(got)).find("%%EOF") == std::string_view::npos) {
    return std::unexpected(incomplete);
  }
  return {};
}

// Depth-first over the page tree from `node`, as a reader meets the pages: a node met before is passed
// over (so a tree that leads back into itself ends), and each page gets the attributes it would inherit
// from the nodes above it.
void collect_pages(QPDFObjectHandle node, std::map<std::string, QPDFObjectHandle> inherited, int depth,
                   std::set<QPDFObjGen>& seen, std::vector<QPDFObjectHandle>& pages) {
  constexpr int kMaxDepth = 256;
  // The depth limit bounds the recursion for nested direct nodes too, which `seen` cannot
  // recognise. Whatever lies below level 256 is left out.
  if (!node.isDictionary() || depth > kMaxDepth) return;
  // Direct objects have no object number to remember, so only indirect ones are checked for a
  // second visit.
  if (node.isIndirect() && !seen.insert(node.getObjGen()).second) return;
  QPDFObjectHandle kids = node.getKey("/Kids");
  QPDFObjectHandle type = node.getKey("/Type");
  // A node is a page when it says so, or when it has neither a /Kids array nor the type /Pages, so
  // a leaf with a missing or wrong type is kept. A /Pages node without a /Kids array adds nothing.
  if (type.isNameAndEquals("/Page") || (!kids.isArray() && !type.isNameAndEquals("/Pages"))) {
    for (auto& [key, value] : inherited) {
      // The page's own entry wins over an inherited one.
      if (!node.hasKey(key)) node.replaceKey(key, value);
    }
    pages.push_back(node);
    return;
  }
  if (!kids.isArray()) return;
  // `inherited` is this call's own copy, so a change reaches the nodes below but not the siblings.
  // With /Rotate 90 on the root and 180 on one branch, pages of that branch get 180 and the others
  // 90.
  for (const char* key : {"/Resources", "/MediaBox", "/CropBox", "/Rotate"}) {
    if (node.hasKey(key)) inherited[key] = node.getKey(key);
  }
  for (auto& kid : kids.getArrayAsVector()) collect_pages(kid, inherited, depth + 1, seen, pages);
}

// The root of the page tree holds every page directly.
void flatten_page_tree(QPDF& qpdf) {
  QPDFObjectHandle root = qpdf.getRoot().getKey("/Pages");
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> pages;
  collect_pages(root, {}, 0, seen, pages);
  // The nodes between root and pages are dropped from the tree, so each page must point straight
  // at the root. Their attributes were already copied down by `collect_pages`; without that, pages
  // would lose inherited sizes and fonts.
  for (auto& page : pages) page.replaceKey("/Parent", root);
  root.replaceKey("/Kids", QPDFObjectHandle::newArray(pages));
  root.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(pages.size())));
  // The tree was edited behind qpdf's back, so its page list has to be rebuilt before `all_pages`
  // is asked again.
  qpdf.updateAllPagesCache();
}

// Encrypted for attachments only: strings and streams are not encrypted (/Identity, also when the
// entries are left out), only embedded files are.
bool only_attachments_encrypted(QPDF& qpdf) {
  QPDFObjectHandle encrypt = qpdf.getTrailer().getKey("/Encrypt");
  if (!encrypt.isDictionary()) return false;
  QPDFObjectHandle version = encrypt.getKey("/V");
  // Separate filters for streams, strings and embedded files exist from /V 4 on; below that,
  // encryption cannot be limited to attachments.
  if (!version.isInteger() || version.getIntValue() < 4) return false;
  const auto identity = [&](const char* key) {
    QPDFObjectHandle filter = encrypt.getKey(key);
    return filter.isNull() || filter.isNameAndEquals("/Identity");
  };
  return identity("/StmF") && identity("/StrF");
}

struct ParseFailure {
  std::string text;
  // Tells a refused password from damage: `load_pdf_bytes` makes its second parse only when this
  // is set.
  bool password = false;
};

// One parse of the bytes, the page tree checked (and made flat when it loops). With `any_key`, the
// document's passwords are not checked: a wrong key decrypts nothing that is read here, as only
// documents whose attachments alone are encrypted are kept from such a parse.
std::expected<PdfDocument, ParseFailure> parse_pdf(std::shared_ptr<const std::string> bytes,
                                                   const std::string& description, bool any_key) {
  PdfDocument document;
  // Stored in the document before parsing, because qpdf keeps reading from this buffer later and
  // does not copy it.
  document.bytes = std::move(bytes);
  try {
    document.qpdf = std::make_shared<QPDF>();
    document.qpdf->setSuppressWarnings(true);
    if (any_key) document.qpdf->setPasswordIsHexKey(true);
    document.qpdf->processMemoryFile(description.c_str(), document.bytes->data(), document.bytes->size(),
                                     any_key ? "00000000000000000000000000000000" : nullptr);
  } catch (const QPDFExc& e) {
    // Only qpdf's own exception carries an error code; the handler below leaves `password` false,
    // so other failures are reported as damage.
    return std::unexpected(ParseFailure{qpdf_error_text(e), e.getErrorCode() == qpdf_e_password});
  } catch (const std::exception& e) {
    return std::unexpected(ParseFailure{qpdf_error_text(e)});
  }
  try {
    (void)all_pages(*document.qpdf);  // a broken page tree fails here, not in the middle of an operation
  } catch (const std::exception& e) {
    // Flattening is tried only after qpdf has rejected the tree, so a sound tree keeps its shape.
    // If the flat tree fails as well, the first error is reported, since it describes the file as
    // it came.
    try {
      flatten_page_tree(*document.qpdf);
      (void)all_pages(*document.qpdf);
    } catch (const std::exception&) {
      return std::unexpected(ParseFailure{qpdf_error_text(e)});
    }
  }
  return document;
}

// Goes through the sources too: `copy_pdf_pages` leaves the flag of the merged document unset and
// keeps its inputs in `sources`, so a lock on one of them is found there.
bool has_locked_attachments(const PdfDocument& document) {
  if (document.attachments_locked) return true;
  return std::any_of(document.sources.begin(), document.sources.end(), has_locked_attachments);
}

constexpr std::string_view kLockedAttachments =
    "вложенные в PDF файлы защищены паролем, и без него файл не переписать, не испортив их. Страницы такого "
    "файла можно посмотреть (pdf_pages info) и прочитать (read_pdf), но не изменить";

// The remainder in C++ takes the sign of the dividend, so -90 stays -90 and needs the added 360 to
// become 270; 450 gives 90.
int normalised(long long rotation) {
  long long r = rotation % 360;
  if (r < 0) r += 360;
  return static_cast<int>(r);
}

}  // namespace

PdfDocument::PdfDocument() = default;
PdfDocument::~PdfDocument() = default;
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;

// Zero stands both for a document without pages and for one whose tree qpdf cannot walk.
std::size_t PdfDocument::page_count() const {
  try {
    return all_pages(*qpdf).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// Needs a document that was loaded from bytes, as a merged one has none. The bytes are shared with
// the copy while the qpdf object is new, so removing pages from one leaves the other alone.
std::expected<PdfDocument, base::Failure> PdfDocument::reload(const std::string& description) const {
  return load_pdf_bytes(bytes, description);
}

std::string qpdf_error_text(const std::exception& error) {
  if (const auto* q = dynamic_cast<const QPDFExc*>(&error)) {
    // The text of `what` also names the file and position, which `open_pdf_document` would then
    // show twice, as it puts the path in front itself. It remains the fallback when there is no
    // detail.
    if (!q->getMessageDetail().empty()) return q->getMessageDetail();
  }
  return error.what();
}

std::expected<PdfDocument, base::Failure> load_pdf_bytes(std::shared_ptr<const std::string> bytes,
                                                         const std::string& description) {
  // The pointer is copied, not moved, because the second parse may need the same bytes.
  auto document = parse_pdf(bytes, description, false);
  if (document) return std::move(*document);
  if (!document.error().password) return std::unexpected(base::parse_failure(document.error().text));
  // Without the password: readable when only the attachments are encrypted.
  auto unlocked = parse_pdf(std::move(bytes), description, true);
  // A parse without the password proves nothing by itself. If strings or streams were encrypted
  // too, the document would open with unreadable content, so it is kept only when the filters show
  // that both are plain.
  if (unlocked && only_attachments_encrypted(*unlocked->qpdf)) {
    unlocked->attachments_locked = true;
    return std::move(*unlocked);
  }
  return std::unexpected(base::refused("PDF защищён паролем на открытие"));
}

std::expected<PdfDocument, base::Failure> open_pdf_document(const fs::path& path) {
  const std::string shown = path_text(path);
  struct stat st {};
  // `stat` follows links, so a link to a PDF is accepted and a dangling one counts as missing.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return std::unexpected(base::not_found("Файл не найден: " + shown));
  const std::string prefix = "PDF не открыт: " + shown + ": ";
  // Pipes and devices are turned away before the read, which could otherwise block or never end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::refused(prefix + "это не обычный файл"));
  auto bytes = files::read_whole_file(path);
  if (!bytes) return std::unexpected(prefix + bytes.error());
  auto document = load_pdf_bytes(std::make_shared<const std::string>(std::move(*bytes)), shown);
  if (!document) return std::unexpected(prefix + document.error());
  return document;
}

// Takes the comma-separated pieces in turn and appends the pages not seen before. With a total of
// 7, "5-,2,6-9" gives 5, 6, 7 from the first piece, then 2, and nothing new from the third: 5, 6,
// 7, 2.
std::expected<std::vector<std::uint32_t>, base::Failure> select_pdf_pages(std::string_view text, std::uint32_t total) {
  std::vector<std::uint32_t> selection;
  std::set<std::uint32_t> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = base::trim_unicode_space(text.substr(start, comma - start));
    // Advanced before the empty-piece check, so that `continue` cannot stall the loop on "1,,3".
    start = comma + 1;
    if (piece.empty()) continue;
    const std::string quoted = "Страницы «" + std::string(piece) + "»";
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    if (const auto hyphen = piece.find('-'); hyphen != std::string_view::npos) {
      const std::string_view left = base::trim_unicode_space(piece.substr(0, hyphen));
      const std::string_view right = base::trim_unicode_space(piece.substr(hyphen + 1));
      // An open end is filled in: "-3" means 1-3, "5-" runs to the last page and "-" selects the
      // whole document.
      const auto a = left.empty() ? std::optional<std::uint32_t>(1) : page_number(left);
      const auto b = right.empty() ? std::optional<std::uint32_t>(total) : page_number(right);
      if (!a || !b) return std::unexpected(quoted + " не распознаны");
      first = *a;
      last = *b;
    } else {
      const auto n = page_number(piece);
      if (!n) return std::unexpected(quoted + " не распознаны: нужен вид 1-3,7");
      first = last = *n;
    }
    if (first == 0 || last == 0 || last < first) {
      return std::unexpected(quoted + ": номера начинаются с 1, начало не больше конца");
    }
    // Only the start has to exist, since a range is cut at the last page: with 10 pages, "8-20"
    // gives 8, 9, 10, while "12" or "12-15" is an error.
    if (first > total) return std::unexpected(quoted + ": в документе всего " + std::to_string(total));
    for (std::uint32_t p = first; p <= std::min(last, total); ++p) {
      if (seen.insert(p).second) selection.push_back(p);
      // Without this, incrementing the largest 32-bit number would wrap to 0 and the loop would
      // not end.
      if (p == UINT32_MAX) break;
    }
  }
  if (selection.empty()) return std::unexpected(std::string("Не выбрано ни одной страницы"));
  return selection;
}

std::expected<PdfDocument, base::Failure> copy_pdf_pages(std::vector<PdfDocument> documents) {
  bool any_tree = false;
  PdfDocument* catalog_source = nullptr;
  for (auto& document : documents) {
    if (has_page_tree(*document.qpdf)) any_tree = true;
    // Overwritten on each match, so the last document with a catalog supplies the entries. The
    // pointer leads into `documents`, which must not be resized or moved from while it is in use.
    if (document.qpdf->getTrailer().getKey("/Root").isDictionary()) catalog_source = &document;
  }
  if (!any_tree) return std::unexpected(std::string("В документах нет дерева страниц"));
  if (catalog_source == nullptr) return std::unexpected(std::string("В документах нет каталога"));
  PdfDocument merged;
  try {
    merged.qpdf = std::make_shared<QPDF>();
    merged.qpdf->setSuppressWarnings(true);
    merged.qpdf->emptyPDF();
    merged.minimum_version = "1.5";
    QPDFPageDocumentHelper pages(*merged.qpdf);
    for (auto& document : documents) {
      // Inherited resources, boxes and rotation go down to every page before it is copied.
      if (has_page_tree(*document.qpdf)) document.qpdf->pushInheritedAttributesToPage();
      // The false appends each page at the end, which keeps the order of the inputs.
      for (auto& page : all_pages(*document.qpdf)) pages.addPage(QPDFPageObjectHelper(page), false);
    }
    // After the pages, so that references to them land on the copies.
    QPDFObjectHandle root = merged.qpdf->getRoot();
    for (auto& [key, value] : catalog_source->qpdf->getTrailer().getKey("/Root").getDictAsMap()) {
      // The new document has its own /Type and its own page tree; taking over /Pages would replace
      // the tree just filled.
      if (key == "/Pages" || key == "/Outlines" || key == "/Type") continue;
      try {
        root.replaceKey(key, import_value(*merged.qpdf, value));
      } catch (const std::exception&) {
        // An entry that cannot be carried over is left behind; the pages are what matters.
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(qpdf_error_text(e));
  }
  // Moved only now, after the last use of `catalog_source`. qpdf may still fetch stream data from
  // the sources when the merged document is written, so they have to stay alive with it.
  merged.sources = std::move(documents);
  return merged;
}

std::expected<void, base::Failure> keep_pdf_pages(PdfDocument& document, const std::vector<std::uint32_t>& keep) {
  // A set drops order and repeats, so {3, 1} keeps pages 1 and 3 in document order. Numbers beyond
  // the last page have no effect.
  const std::set<std::uint32_t> kept(keep.begin(), keep.end());
  try {
    // A copy of the list, taken before the first removal, so `i + 1` stays the original page
    // number while the tree shrinks. Keeping {1, 3} of four pages removes 2 and then 4. If a
    // removal fails, the earlier ones remain in effect, so the document should not be used
    // further.
    const std::vector<QPDFObjectHandle> pages = all_pages(*document.qpdf);
    QPDFPageDocumentHelper helper(*document.qpdf);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (!kept.contains(static_cast<std::uint32_t>(i + 1))) helper.removePage(QPDFPageObjectHelper(pages[i]));
    }
  } catch (const std::exception& e) {
    return std::unexpected("Не удалось убрать страницы из PDF: " + qpdf_error_text(e));
  }
  return {};
}

std::expected<void, base::Failure> write_pdf_file(PdfDocument& document, int fd) {
  // Checked before the first byte goes out, so a refusal leaves the descriptor untouched.
  if (has_locked_attachments(document)) return std::unexpected(std::string(kLockedAttachments));
  // Declared outside the try block so that it outlives the writer, which holds a pointer to it,
  // and can still give its byte count afterwards.
  DescriptorPipeline out(fd);
  try {
    QPDFWriter writer(*document.qpdf);
    writer.setOutputPipeline(&out);
    // This only raises the version; a document that needs a higher one keeps it.
    if (!document.minimum_version.empty()) writer.setMinimumPDFVersion(document.minimum_version);
    writer.write();
  } catch (const std::exception& e) {
    return std::unexpected(qpdf_error_text(e));
  }
  return check_written_pdf(fd, out.written());
}

std::expected<std::string, base::Failure> write_pdf_memory(PdfDocument& document) {
  if (has_locked_attachments(document)) return std::unexpected(std::string(kLockedAttachments));
  try {
    QPDFWriter writer(*document.qpdf);
    writer.setOutputMemory();
    if (!document.minimum_version.empty()) writer.setMinimumPDFVersion(document.minimum_version);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    // The buffer belongs to the writer's result, so its bytes are copied out by size; PDF data may
    // contain zero bytes.
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const std::exception& e) {
    return std::unexpected(qpdf_error_text(e));
  }
}

int page_rotation(PdfDocument& document, std::size_t index) {
  try {
    auto pages = all_pages(*document.qpdf);
    if (index >= pages.size() || !pages[index].isDictionary()) return 0;
    // Looks at the page first and then at the nodes above it. The false asks for no private copy,
    // as the value is only read.
    QPDFObjectHandle rotate = QPDFPageObjectHelper(pages[index]).getAttribute("/Rotate", false);
    return rotate.isInteger() ? normalised(rotate.getIntValue()) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::expected<void, base::Failure> rotate_page(PdfDocument& document, std::size_t index, int angle) {
  try {
    auto pages = all_pages(*document.qpdf);
    if (index >= pages.size()) return std::unexpected("Страницы " + std::to_string(index + 1) + " нет");
    QPDFObjectHandle page = pages[index];
    if (!page.isDictionary()) return std::unexpected("Страница " + std::to_string(index + 1) + " — не словарь");
    const int current = page_rotation(document, index);
    // The sum is stored on the page itself, so an inherited rotation is overridden for this page
    // and its siblings keep theirs. A page at 270 turned by 180 gives 450, stored as 90; one at 0
    // turned by -90 is stored as 270.
    page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(normalised(static_cast<long long>(current) + angle)));
  } catch (const std::exception& e) {
    return std::unexpected(qpdf_error_text(e));
  }
  return {};
}

}  // namespace nivora::tools::pdf
