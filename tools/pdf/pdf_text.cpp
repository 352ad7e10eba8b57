// read_pdf and the page texts of PDF files.
#include "tools/pdf/pdf_text.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/stat.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/paths.hpp"
#include "tools/pdf/pdf_document.hpp"
#include "tools/pdf/poppler_support.hpp"
#include "tools/trace.hpp"

namespace nivora::tools::pdf {
namespace {

namespace fs = std::filesystem;

// Turns a PDF into one string per page and builds the read_pdf reply from those strings.
// Extraction goes through a passed-in extractor or poppler; before poppler loads a file from disk,
// qpdf measures what its pages unpack to. When extraction fails, qpdf opens the file instead, and
// read_pdf gives poppler a rewritten copy from memory, while the recognition entry settles for
// empty page texts. Page numbers count from 1 in arguments and replies but index the vectors from
// 0. read_pdf then takes the selected pages in order until the character budget is spent.
constexpr std::uint64_t kDefaultBudget = 60000;
// A numeric max_chars outside these bounds is pulled to the nearer one: 10 becomes 1000, 1000000
// becomes 400000.
constexpr std::uint64_t kMinBudget = 1000;
constexpr std::uint64_t kMaxBudget = 400000;
// Limits only the per-page entries of the reply; pages beyond it still go into the joined text.
constexpr std::size_t kPageEntries = 400;

std::string page_text(const poppler::page& page) {
  // An empty rectangle asks poppler for the whole page. The result is a plain byte vector, hence
  // the string built from its range.
  const poppler::byte_array utf8 = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  return std::string(utf8.begin(), utf8.end());
}

PageTexts texts_of(const poppler::document& document, std::size_t count) {
  // The result has exactly `count` entries whatever poppler finds, so page p stays at index p - 1.
  // With a count of 5 and 3 pages in poppler's view, the last two stay empty, as does a page
  // poppler cannot create.
  PageTexts texts(count);
  // pages() is a signed int; a negative value cast directly would become a huge size.
  const std::size_t available = static_cast<std::size_t>(std::max(document.pages(), 0));
  for (std::size_t i = 0; i < count && i < available; ++i) {
    std::unique_ptr<poppler::page> page(document.create_page(static_cast<int>(i)));
    if (page) texts[i] = page_text(*page);
  }
  return texts;
}

std::uint64_t budget_arg(const Json& args) {
  if (!args.is_object()) return kDefaultBudget;
  auto it = args.find("max_chars");
  if (it == args.end()) return kDefaultBudget;
  if (it->is_number_unsigned()) return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), kMinBudget, kMaxBudget);
  // The JSON library keeps signed and unsigned integers apart, so a non-negative value stored as
  // signed needs its own branch. Negative, fractional and non-numeric values get the default, not
  // the minimum: -5 gives 60000.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()), kMinBudget, kMaxBudget);
  }
  return kDefaultBudget;
}

bool is_existing_file(const fs::path& path) {
  // stat follows symbolic links, so a link to a regular file passes. A folder, a pipe or a failed
  // stat does not.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> selection_text(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("pages");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  // A blank selection counts as none, which means all pages. Other text is returned untrimmed for
  // the selector to parse.
  if (base::trim_unicode_space(text).empty()) return std::nullopt;
  return text;
}

// What one page's drawing instructions (its content streams and the forms it draws) may unpack to.
// poppler holds a page's instructions whole while it reads its text, several times over: a small file
// whose page inflates to hundreds of megabytes would cost the process gigabytes. Real pages, maps and
// drawings included, stay far below.
constexpr std::uint64_t kPageContentLimit = 64ULL << 20;

// Counts the decoded bytes of streams and stops a stream once the page is past the limit.
class ContentCounter final : public Pipeline {
 public:
  // No next pipeline: this is the end of the chain, and the bytes are dropped once counted.
  ContentCounter() : Pipeline("content size", nullptr) {}
  void write(unsigned char const*, size_t length) override {
    // Added before the check, so the count stays above the limit after the throw.
    // page_over_content_limit relies on that.
    bytes += length;
    if (bytes > kPageContentLimit) throw std::length_error("page content over the limit");
  }
  // Called at the end of a stream. It must not reset the count, which runs on over all streams of
  // the page.
  void finish() override {}
  std::uint64_t bytes = 0;
};

// The number (from 1) of the first page (of `only`, when given) whose content unpacks past the limit,
// or none; the streams are decoded as they are counted, never held. A file qpdf cannot open is left to
// poppler's own reading.
std::optional<std::size_t> page_over_content_limit(const fs::path& path,
                                                   const std::vector<std::uint32_t>* only = nullptr) {
  auto document = open_pdf_document(path);
  if (!document) return std::nullopt;
  try {
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(*document->qpdf).getAllPages();
    for (std::size_t i = 0; i < pages.size(); ++i) {
      // `only` holds numbers from 1 while i counts from 0. A number past the last page matches
      // nothing and is ignored.
      if (only != nullptr && std::find(only->begin(), only->end(), i + 1) == only->end()) continue;
      // A new counter for each page: the limit is per page, so three pages of 40 MiB each pass.
      ContentCounter counter;
      // Object ids already counted on this page, so a form or content stream used several times
      // adds its size once.
      std::set<QPDFObjGen> counted;
      const auto count = [&](QPDFObjectHandle stream) {
        if (!stream.isStream() || !counted.insert(stream.getObjGen()).second) return;
        // The exception only cuts the decoding short; the verdict comes from the byte count tested
        // below.
        try {
          (void)stream.pipeStreamData(&counter, 0, qpdf_dl_generalized, true);
        } catch (const std::length_error&) {
        }
      };
      for (auto& stream : pages[i].getPageContents()) count(stream);
      // `true` also descends into forms drawn by other forms, whose content counts towards the
      // same page.
      pages[i].forEachFormXObject(true,
                                  [&](QPDFObjectHandle& form, QPDFObjectHandle&, std::string const&) { count(form); });
      // The answer is the first such page in document order, not in the order of `only`.
      if (counter.bytes > kPageContentLimit) return i + 1;
    }
  } catch (const std::exception&) {
    return std::nullopt;  // a broken page tree: poppler tells what it makes of it
  }
  return std::nullopt;
}

// Page texts when poppler cannot read the file but qpdf can (after its repair), or nothing.
std::optional<PageTexts> texts_through_qpdf(const fs::path& path, const std::string& extractor_error, bool empty_pages,
                                            std::string_view note) {
  // A page poppler refused for its size is not given to it again through qpdf's copy.
  if (page_over_content_limit(path)) return std::nullopt;
  auto document = open_pdf_document(path);
  if (!document) return std::nullopt;
  // Traced only once qpdf has opened the file, so the trace holds the extractor's error even when
  // the caller goes on to succeed.
  trace_note_line("pdf", extractor_error + std::string(note));
  const std::size_t count = document->page_count();
  // The recognition path needs only the number of pages, so neither the rewriting nor poppler is
  // run.
  if (empty_pages) return PageTexts(count);
  auto repaired = write_pdf_memory(*document);
  // The page count is known even when the copy cannot be written, so the result is empty pages and
  // not an error.
  if (!repaired) return PageTexts(count);
  return poppler_page_texts_from_memory(*repaired, count);
}

}  // namespace

std::optional<std::string> pdf_content_refusal(const fs::path& path, const std::vector<std::uint32_t>& pages) {
  // A null pointer means every page. An empty list handed on as it is would skip every page and
  // find nothing.
  const auto page = page_over_content_limit(path, pages.empty() ? nullptr : &pages);
  if (!page) return std::nullopt;
  return "страница " + std::to_string(*page) + " после распаковки занимает больше " +
         std::to_string(kPageContentLimit >> 20) + " МБ — такой PDF не читается";
}

std::expected<PageTexts, base::Failure> poppler_page_texts(const fs::path& path) {
  if (auto refused = pdf_content_refusal(path, {})) return std::unexpected(std::move(*refused));
  // Must exist before the load, or the messages that explain a failed load would be missed.
  PopplerErrors errors;
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
  if (!document) return std::unexpected(errors.text("файл не читается как PDF"));
  if (document->is_locked()) return std::unexpected(std::string("PDF защищён паролем на открытие"));
  return texts_of(*document, static_cast<std::size_t>(std::max(document->pages(), 0)));
}

PageTexts poppler_page_texts_from_memory(const std::string& bytes, std::size_t page_count) {
  // poppler takes the length as an int, so larger data cannot be passed and reads as empty pages.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return PageTexts(page_count);
  PopplerErrors errors;
  // poppler refers to these bytes without copying them, so `bytes` has to outlive the document.
  // Here the document ends with the function.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document || document->is_locked()) return PageTexts(page_count);
  return texts_of(*document, page_count);
}

std::expected<PageTexts, base::Failure> extract_pdf_page_texts(const fs::path& path,
                                                               const PdfTextExtractor& extractor) {
  constexpr std::string_view kPrefix = "Текст из PDF не извлечён: ";
  try {
    // An empty std::function tests as false, which is how the default argument selects poppler. A
    // throw from either reader becomes an error in the handlers below.
    auto texts = extractor ? extractor(path) : poppler_page_texts(path);
    // What the readers could not read as a PDF is a broken file, unless reading the file itself failed.
    if (!texts) return std::unexpected(std::string(kPrefix) + base::or_kind(texts.error(), base::FailureKind::parse));
    return texts;
  } catch (const std::exception& e) {
    const std::string detail = e.what() != nullptr && *e.what() != '\0' ? e.what() : "внутренняя ошибка";
    return std::unexpected(std::string(kPrefix) + "сбой разборщика (" + detail + ")");
  } catch (...) {
    return std::unexpected(std::string(kPrefix) + "сбой разборщика (внутренняя ошибка)");
  }
}

std::string format_page_ranges(const std::vector<std::uint32_t>& pages) {
  std::string out;
  std::size_t i = 0;
  while (i < pages.size()) {
    // j moves to the last page of the run that starts at i. The UINT32_MAX check keeps the + 1
    // from wrapping to 0 and joining a following 0. Descending or repeated numbers start a new
    // run: 3,2,2 stays "3,2,2".
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1 && pages[j] != UINT32_MAX) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(pages[i]);
    if (j > i) out += "-" + std::to_string(pages[j]);
    i = j + 1;
  }
  return out;
}

std::expected<std::vector<std::uint32_t>, base::Failure> requested_pdf_pages(const Json& args, std::size_t page_count) {
  const auto total = static_cast<std::uint32_t>(std::min<std::size_t>(page_count, UINT32_MAX));
  // The selector is given a total of at least 1, even for a document without pages. read_pdf skips
  // numbers beyond the real page count itself.
  if (auto text = selection_text(args)) return select_pdf_pages(*text, std::max<std::uint32_t>(total, 1));
  std::vector<std::uint32_t> all(total);
  for (std::uint32_t i = 0; i < total; ++i) all[i] = i + 1;
  return all;
}

std::expected<PageTexts, base::Failure> pdf_text_for_app(const fs::path& path, const PdfTextExtractor& extractor) {
  auto texts = extract_pdf_page_texts(path, extractor);
  if (texts) return texts;
  // `true` asks for empty pages, one for each page qpdf counts. If qpdf cannot help either, the
  // extractor's own error is returned.
  if (auto scans = texts_through_qpdf(path, texts.error(), true, " — страницы идут на распознавание как скан")) {
    return std::move(*scans);
  }
  return std::unexpected(texts.error());
}

std::expected<Json, base::Failure> read_pdf(const Json& args) {
  return read_pdf(args, {});
}

std::expected<Json, base::Failure> read_pdf(const Json& args, const PdfTextExtractor& extractor) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  // Checked before extraction so that a missing file gets a not-found failure and not a parse
  // failure.
  if (!is_existing_file(*path)) return std::unexpected(base::not_found("Файл не найден: " + path_text(*path)));
  const std::uint64_t budget = budget_arg(args);

  auto texts = extract_pdf_page_texts(*path, extractor);
  if (!texts) {
    auto fallback = texts_through_qpdf(*path, texts.error(), false, " — текст берёт qpdf");
    // The first error is reported, since the fallback gives no reason of its own.
    if (!fallback) return std::unexpected(texts.error());
    texts = std::move(*fallback);
  } else if (texts->empty() && !open_pdf_document(*path)) {
    // poppler finds no pages in a file it could not make sense of; a document that truly has none
    // is one that qpdf reads too.
    return std::unexpected(
        base::parse_failure("Текст из PDF не извлечён: файл повреждён — в нём не найти ни одной страницы"));
  }
  // Counted from the texts, so after the fallback this is qpdf's page count.
  const std::size_t page_count = texts->size();
  auto selection = requested_pdf_pages(args, page_count);
  if (!selection) return std::unexpected(selection.error());

  Json pages = Json::array();
  std::string text;
  std::uint64_t total = 0;
  bool truncated = false;
  bool any_text = false;
  std::vector<std::uint32_t> without_text;
  for (const std::uint32_t p : *selection) {
    if (p > page_count) continue;
    const std::string_view trimmed = base::trim_unicode_space((*texts)[p - 1]);
    if (trimmed.empty()) {
      // A blank page still gets an entry below, with 0 characters and empty text.
      without_text.push_back(p);
    } else {
      // Set before the budget check, so a page with text that does not fit still keeps the
      // document from being called scanned.
      any_text = true;
    }
    const std::uint64_t c = base::utf8_count(trimmed);
    // Pages are taken whole or not at all. With a budget of 1000 and pages of 600 and 500
    // characters, reading stops after the first with a total of 600; later pages are not looked
    // at, even short ones.
    if (total + c > budget) {
      truncated = true;
      break;
    }
    total += c;
    if (pages.size() < kPageEntries) {
      pages.push_back(Json{{"characters", c}, {"number", p}, {"text", std::string(trimmed)}});
    }
    // Separators are not charged to the budget: pages of 600 and 300 characters give a total of
    // 900, but the reply's "characters" says 902.
    if (!text.empty()) text += "\n\n";
    text += trimmed;
  }
  // Judged from the pages visited in this call, not from the whole document.
  const bool scanned = page_count != 0 && !any_text;
  Json note = nullptr;
  if (!without_text.empty()) {
    if (scanned) {
      note =
          "Текстового слоя нет: это скан. Прочитай нужные страницы вызовом read_pdf с ocr: true и pages (в длинном "
          "документе — сначала оглавление; до 10 страниц за вызов): изображения страниц уйдут в модель зрения, и она "
          "их распознает. Пока страницы не распознаны, их содержимое неизвестно — не выдумывай его.";
    } else {
      // Used twice in the note: to name the pages and as a ready value for the next call's
      // `pages`.
      const std::string ranges = format_page_ranges(without_text);
      note = "У страниц " + ranges +
             " нет текстового слоя — это сканы или пустые страницы. Если там нужен текст, прочитай их read_pdf с ocr: "
             "true и pages: \"" +
             ranges + "\" — изображения страниц уйдут в модель зрения. Не выдумывай их содержимое.";
    }
  }
  Json reply = Json::object();
  // Has to be counted before `text` is moved into the reply below.
  reply["characters"] = base::utf8_count(text);
  reply["note"] = std::move(note);
  reply["page_count"] = page_count;
  reply["pages"] = std::move(pages);
  // The size of the selection, including pages the budget cut off.
  reply["pages_requested"] = selection->size();
  reply["path"] = path_text(*path);
  reply["scanned"] = scanned;
  reply["text"] = std::move(text);
  reply["truncated"] = truncated;
  return reply;
}

}  // namespace nivora::tools::pdf
