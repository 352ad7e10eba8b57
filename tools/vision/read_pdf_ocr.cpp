// read_pdf with ocr: true. Every page is rendered, encoded and saved before the first request goes out,
// so a failure there sends nothing; then up to three workers take the pages in order.
#include "tools/vision/read_pdf_ocr.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/cancel.hpp"
#include "tools/paths.hpp"
#include "tools/pdf/pdf_text.hpp"
#include "tools/pdf/render.hpp"
#include "tools/system/text_util.hpp"
#include "tools/trace.hpp"

namespace nivora::tools::vision {

namespace {

// Transcribes the pages of a PDF that have no text layer and merges them with those that do.
// ocr_page_selection picks the pages of this call, recognise prepares one OcrJob per page without
// text and lets the workers fill a map keyed by page number, and ocr_pages turns selection and map
// into the reply. Jobs are complete before a worker starts and are only read afterwards; the
// result map is the state the workers write, under a mutex. read_pdf_ocr wraps the run in a trace
// record.
constexpr unsigned kRenderDpi = 200;
constexpr unsigned kRenderMaxSide = 5000;
// Counts the calling thread, which works too, so at most two extra threads are started.
constexpr std::size_t kWorkers = 3;

// A layer holding only white space counts as missing. recognise and ocr_pages must both decide by
// this test, or a page that was never sent would be reported as failed.
bool lacks_text(const std::string& text) {
  return base::trim_unicode_space(text).empty();
}

// Owns the encoded bytes until the workers have finished with them.
struct OcrJob {
  std::uint32_t page = 0;
  EncodedImage image;
};

std::string page_list(const std::vector<std::uint32_t>& pages) {
  return pdf::format_page_ranges(pages);
}

}  // namespace

// Splits the requested pages into those handled now and those left for a later call. With 23 pages
// requested, call_pages gets the first 10, rest_pages the other 13, and requested stays 23.
std::expected<OcrSelection, base::Failure> ocr_page_selection(const Json& args) {
  auto path = required_str_arg(args, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto absolute = absolute_path(*path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  OcrSelection selection;
  selection.path = path_text(*absolute);
  struct stat st {};
  if (::stat(absolute->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("Файл не найден: " + selection.path);
  }
  auto texts = pdf::pdf_text_for_app(*absolute);
  if (!texts) return std::unexpected(std::move(texts.error()));
  selection.page_texts = std::move(*texts);
  // Checked before the page argument is read, so an empty document gets its own message instead of
  // a complaint about page numbers.
  if (selection.page_texts.empty()) return std::unexpected("В PDF нет ни одной страницы: " + selection.path);
  auto pages = pdf::requested_pdf_pages(args, selection.page_texts.size());
  if (!pages) return std::unexpected(std::move(pages.error()));
  selection.requested = pages->size();
  const std::size_t first = std::min(pages->size(), kOcrPagesPerCall);
  selection.call_pages.assign(pages->begin(), pages->begin() + static_cast<std::ptrdiff_t>(first));
  selection.rest_pages.assign(pages->begin() + static_cast<std::ptrdiff_t>(first), pages->end());
  return selection;
}

// Builds the reply in the order of call_pages, one entry per page. A page takes its text from the
// layer, from a good result, or carries an error. The note is assembled from the same lists, so it
// names exactly the pages marked above. An empty result map is fine when no page lacks text.
Json ocr_pages(const OcrSelection& selection, const std::map<std::uint32_t, OcrResult>& results) {
  Json pages = Json::array();
  std::size_t without_text = 0;
  std::vector<std::uint32_t> recognised, truncated, failed;
  for (const std::uint32_t n : selection.call_pages) {
    // Page numbers start at 1 and the vector at 0. The numbers must not exceed the page count, as
    // the index is not checked here.
    const std::string& layer = selection.page_texts[n - 1];
    if (!lacks_text(layer)) {
      const std::string text(base::trim_unicode_space(layer));
      pages.push_back({{"number", n}, {"characters", base::utf8_count(text)}, {"text", text}, {"ocr", false}});
      continue;
    }
    ++without_text;
    const auto found = results.find(n);
    // A page without an entry in the map and a page with a failed entry both fall through to the
    // error branch; only the error text differs.
    if (found != results.end() && found->second.ok) {
      Json page = {{"number", n},
                   {"characters", base::utf8_count(found->second.text)},
                   {"text", found->second.text},
                   {"ocr", true}};
      if (found->second.truncated) {
        page["truncated"] = true;
        truncated.push_back(n);
      }
      recognised.push_back(n);
      pages.push_back(std::move(page));
      continue;
    }
    const std::string error = found != results.end() ? found->second.text : "страница не распознавалась";
    // The empty text alone could pass for a blank page; the error key is what marks a failure.
    pages.push_back({{"number", n}, {"characters", 0}, {"text", ""}, {"ocr", true}, {"error", error}});
    failed.push_back(n);
  }

  std::vector<std::string> sentences;
  if (without_text == 0) sentences.emplace_back("У страниц вызова есть текстовый слой — распознавать было нечего.");
  if (!recognised.empty()) {
    sentences.push_back("Страницы " + page_list(recognised) +
                        " без текстового слоя распознала модель зрения (ocr: true): это расшифровка скана, а не текст "
                        "файла. Числа и суммы сверяй с напечатанными итогами через calc; [неразборчиво] так и называй, "
                        "не додумывай.");
  }
  if (!truncated.empty()) {
    sentences.push_back("Расшифровка страниц " + page_list(truncated) +
                        " оборвалась по лимиту длины (truncated): конец страницы не прочитан — скажи об этом, а не "
                        "достраивай его.");
  }
  if (!failed.empty()) {
    sentences.push_back("Страницы " + page_list(failed) +
                        " не распознаны (error у страницы) — повтори их вызовом read_pdf с ocr: true и pages: \"" +
                        page_list(failed) + "\".");
  }
  if (!selection.rest_pages.empty()) {
    sentences.push_back("За вызов распознаётся не больше " + std::to_string(kOcrPagesPerCall) +
                        " страниц: остальные запрошенные — pages: \"" + page_list(selection.rest_pages) +
                        "\" — читай следующим вызовом, если они нужны.");
  }
  Json note = nullptr;
  if (!sentences.empty()) {
    std::string joined;
    for (const auto& sentence : sentences) joined += (joined.empty() ? "" : " ") + sentence;
    note = joined;
  }
  // The scanned flag speaks of this call's pages, not of the whole document: if 4 of 10 lack text
  // it is false. pages_requested also counts the pages left over.
  Json reply = {{"path", selection.path},
                {"page_count", selection.page_texts.size()},
                {"pages_requested", selection.requested},
                {"pages", std::move(pages)},
                {"scanned", !selection.call_pages.empty() && without_text == selection.call_pages.size()},
                {"note", std::move(note)}};
  if (!selection.rest_pages.empty()) reply["pages_remaining"] = page_list(selection.rest_pages);
  return reply;
}

namespace {

// Runs in two phases: pages are prepared one after another, then sent in parallel. An error in the
// first phase ends the call; in the second it is recorded for its page only.
std::expected<ValueWithImages, base::Failure> recognise(VisionGateway* gateway, const Json& args,
                                                        const CancelToken* cancel,
                                                        const std::optional<std::string>& task_id,
                                                        const std::optional<std::string>& call_id) {
  auto selection = ocr_page_selection(args);
  if (!selection) return std::unexpected(std::move(selection.error()));
  std::vector<std::uint32_t> scanned;
  for (const std::uint32_t n : selection->call_pages) {
    if (lacks_text(selection->page_texts[n - 1])) scanned.push_back(n);
  }
  // Comes before the gateway and task checks, so a PDF whose chosen pages have text is answered
  // without either.
  if (scanned.empty()) return ValueWithImages{ocr_pages(*selection, {}), {}};
  if (gateway == nullptr) return std::unexpected(std::string(kNeedAccount));
  auto task = require_task_id(task_id);
  if (!task) return std::unexpected(std::move(task.error()));

  std::vector<OcrJob> jobs;
  std::vector<std::string> copies;
  for (const std::uint32_t n : scanned) {
    if (is_cancelled(cancel)) return std::unexpected(std::string(kOcrStopped));
    // One page at a time, because raw RGBA is large: 1654×2339 pixels take about 15 MB. Only the
    // encoded form is kept for the later requests.
    auto rendered = pdf::render_pdf_pages(selection->path, {n}, kRenderDpi, kRenderMaxSide);
    if (!rendered) {
      return std::unexpected("Страница " + std::to_string(n) +
                             " PDF не отрисована для распознавания: " + rendered.error());
    }
    // Looks the page up by its number instead of relying on its position in the result.
    auto page =
        std::find_if(rendered->begin(), rendered->end(), [n](const pdf::RenderedPage& p) { return p.page == n; });
    if (page == rendered->end()) return std::unexpected("Отрисовка PDF не вернула страницу " + std::to_string(n));
    // Takes over the pixel buffer before the clear below, which invalidates the page iterator.
    Image image{page->width, page->height, 4, std::move(page->rgba)};
    rendered->clear();
    image = fit_pixel_ceiling(flatten_on_white(std::move(image)));
    auto encoded = encode_for_vision(image, false);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    auto copy = save_vision_copy("pdf-p" + std::to_string(n), *encoded);
    if (!copy) return std::unexpected(std::move(copy.error()));
    // Written while encoded still holds the bytes; they are moved into the job a few lines further
    // on.
    if (auto written = write_whole_file(*copy, encoded->bytes); !written)
      return std::unexpected(std::move(written.error()));
    copies.push_back(*copy);
    jobs.push_back(OcrJob{n, std::move(*encoded)});
  }

  // A missing or blank id stays empty, so no page id consisting of a bare suffix is made up.
  const std::string trimmed_call = call_id ? std::string(base::trim_unicode_space(*call_id)) : std::string();
  std::atomic<std::size_t> next{0};
  std::mutex results_mutex;
  std::map<std::uint32_t, OcrResult> results;
  VisionOptions options{8192, "text", "high"};
  // Captures the locals by reference, which holds because the threads are joined before any of
  // them goes out of scope.
  const auto worker = [&] {
    for (;;) {
      // Tested before a page is claimed, so after a stop no worker takes another one.
      if (is_cancelled(cancel)) return;
      // fetch_add gives each worker a different index, so no page is sent twice. The counter may
      // run past the end, which simply ends that worker.
      const std::size_t index = next.fetch_add(1);
      if (index >= jobs.size()) return;
      const OcrJob& job = jobs[index];
      // Gives each page its own call id: "abc" becomes "abc-p3" for page 3.
      const std::string page_call =
          trimmed_call.empty() ? std::string() : trimmed_call + "-p" + std::to_string(job.page);
      auto reply = vision_gateway_call(*gateway, job.image, "Перепиши весь текст этой страницы скана.", options, cancel,
                                       *task, page_call);
      OcrResult result;
      if (reply) {
        result = OcrResult{true, vision_answer_json(*reply), vision_result_flags(*reply)};
      } else {
        trace_note_line("vision", "страница " + std::to_string(job.page) + " не распознана: " + reply.error());
        result = OcrResult{false, reply.error(), false};
      }
      // The lock covers only the store into the map, not the request, so the requests can overlap.
      std::lock_guard lock(results_mutex);
      results[job.page] = std::move(result);
    }
  };
  {
    std::vector<std::jthread> threads;
    // Starts at 1 because the calling thread is the first worker: one job starts no thread, two
    // start one, and five start two.
    for (std::size_t i = 1; i < std::min(jobs.size(), kWorkers); ++i) threads.emplace_back(worker);
    worker();
  }
  // The jthread destructors have joined at the end of the block, so results can be read without
  // the mutex. A stop discards even the pages already recognised.
  if (is_cancelled(cancel)) return std::unexpected(std::string(kOcrStopped));
  // The call fails as a whole only if each result is a failure; the map is ordered, so the lowest
  // page is named. A single success is enough for a normal reply with errors beside the failed
  // pages. The empty check is needed because all_of is true for an empty range.
  if (!results.empty() && std::all_of(results.begin(), results.end(), [](const auto& r) { return !r.second.ok; })) {
    return std::unexpected("Страница " + std::to_string(results.begin()->first) +
                           " не распознана: " + results.begin()->second.text);
  }
  return ValueWithImages{ocr_pages(*selection, results), std::move(copies)};
}

}  // namespace

// All the work sits in recognise so that its many early returns still reach trace_call_end.
std::expected<ValueWithImages, base::Failure> read_pdf_ocr(VisionGateway* gateway, const Json& args,
                                                           const CancelToken* cancel,
                                                           const std::optional<std::string>& task_id,
                                                           const std::optional<std::string>& call_id) {
  auto trace = trace_call_begin("vision read_pdf ocr " + args_summary(args));
  auto outcome = recognise(gateway, args.is_object() ? args : Json::object(), cancel, task_id, call_id);
  trace_call_end(trace);
  return outcome;
}

}  // namespace nivora::tools::vision
