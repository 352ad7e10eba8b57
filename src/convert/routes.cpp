// The route planner: one table of decisions, asked with or without the installed programs.
#include "src/convert/routes.hpp"

#include <algorithm>
#include <initializer_list>

namespace nivora::convert {

namespace {

// Decides which converter serves a source extension, a target extension and an action, or gives
// the refusal text to show instead. Both planning entries build a short-lived Planner and call
// plan: plan_conversion with the caller's availability check, conversion_pair_check with a null
// one, so they share one set of rules. plan settles the special actions first, then goes by the
// source's family from file_family. No converter is run here and no state outlives a call.
// Extensions are compared exactly, so they must arrive in lower case without the point: "JPG"
// would count as unknown.
bool one_of(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Every program taken as installed, for the folder walk's judgement of single files.
struct Planner {
  // Points at the caller's function without owning it, so a Planner must not outlive the call that
  // made it.
  const Availability* available;  // nullptr: every program counts as installed

  bool has(ConverterKind kind) const { return available == nullptr || (*available)(kind); }

  // For jobs with a single suitable converter: when it is missing the answer names the program to
  // install, not a refusal.
  Route route(ConverterKind kind) const {
    if (has(kind)) return UseConverter{kind};
    return NeedsProgram{std::string(converter_info(kind).catalog_key)};
  }

  // The first match wins. imagemagick takes the pair unchecked, the other two only what their
  // lists hold. Without imagemagick, heic to png can go to windows_codecs but not to ffmpeg, whose
  // source list lacks heic; png to webp passes over windows_codecs, whose target list lacks webp,
  // and can go to ffmpeg.
  Route picture_to_picture(std::string_view s, std::string_view t) const {
    if (has(ConverterKind::imagemagick)) return UseConverter{ConverterKind::imagemagick};
    if (one_of(s, {"jpg", "png", "bmp", "gif", "tif", "ico", "jxr", "jpeg", "tiff", "heic", "heif", "webp", "avif"}) &&
        one_of(t, {"jpg", "png", "bmp", "gif", "tif", "jpeg", "tiff"}) && has(ConverterKind::windows_codecs)) {
      return UseConverter{ConverterKind::windows_codecs};
    }
    if (one_of(s, {"jpg", "png", "bmp", "gif", "tif", "jpeg", "webp", "tiff"}) &&
        one_of(t, {"jpg", "png", "bmp", "jpeg", "webp"}) && has(ConverterKind::ffmpeg)) {
      return UseConverter{ConverterKind::ffmpeg};
    }
    return NeedsProgram{"imagemagick"};
  }

  Route plan(std::string_view s_ext, std::string_view t_ext, ConvertAction action) const {
    const FileFamily s = file_family(s_ext);
    const FileFamily t = file_family(t_ext);
    const auto refuse = [](std::string text) -> Route { return Refused{std::move(text)}; };
    const std::string pair = "Из ." + std::string(s_ext) + " в ." + std::string(t_ext) + " не переводится";
    switch (action) {
      case ConvertAction::compress:
      case ConvertAction::cut:
        // Only the source's family counts for this action; the target extension is not looked at.
        if (s == FileFamily::video || s == FileFamily::audio) return route(ConverterKind::ffmpeg);
        return refuse("Сжимать и резать умею видео и аудио; картинку уменьши action resize, PDF сжать нечем");
      case ConvertAction::extract_audio:
        if (s == FileFamily::video || s == FileFamily::audio) return route(ConverterKind::ffmpeg);
        return refuse("Звук достаётся из видео и аудио");
      case ConvertAction::frames:
        if (s == FileFamily::video) return route(ConverterKind::ffmpeg);
        return refuse("Кадры достаются из видео");
      case ConvertAction::merge:
        // The plan sees one source extension, so it cannot tell whether the other inputs of a
        // merge are pictures too.
        if (s == FileFamily::image && t_ext == "pdf") return route(ConverterKind::imagemagick);
        if (s == FileFamily::pdf) return refuse("Объединить PDF — pdf_pages с операцией merge");
        return refuse("Склеиваю только картинки в один PDF");
      case ConvertAction::convert:
      case ConvertAction::resize:
        break;
    }
    // Only convert and resize get this far, and both follow the same table. Naming the families
    // without a default lets a compiler warn when a new one is left out.
    switch (s) {
      case FileFamily::video:
      case FileFamily::audio:
        if (one_of(t_ext, {"mp4", "m4v", "mov", "mkv", "avi", "mp3", "m4a", "aac", "wav", "ogg", "oga", "aif", "wma",
                           "gif", "webm", "flac", "opus", "aiff"})) {
          // The list above mixes sound and video formats, so this has to stand before the route:
          // mp3 to webm is refused, mp3 to flac goes on to ffmpeg.
          if (s == FileFamily::audio && t == FileFamily::video) return refuse("Из звука видео не сделать");
          return route(ConverterKind::ffmpeg);
        }
        // gif is an image by family, but the list above has already taken it, so mp4 to gif never
        // meets this hint while mp4 to png does.
        if (s == FileFamily::video && t == FileFamily::image) {
          return refuse("Кадры из видео — convert_file с action: frames (options.fps — сколько кадров в секунду)");
        }
        return refuse(pair);
      case FileFamily::image:
        if (t_ext == "pdf") return route(ConverterKind::imagemagick);
        // Among the images only gif may become a video; png to mp4 falls through to the general
        // refusal below.
        if (s_ext == "gif" && t == FileFamily::video) return route(ConverterKind::ffmpeg);
        if (t == FileFamily::image) {
          // The same answer picture_to_picture gives when every program counts as installed.
          if (available == nullptr) return UseConverter{ConverterKind::imagemagick};
          return picture_to_picture(s_ext, t_ext);
        }
        if (t == FileFamily::office) {
          return refuse(
              "Картинку в документ: текст распознаёт look_at_image (mode text), потом create_docx или create_xlsx");
        }
        return refuse(pair);
      case FileFamily::pdf:
        if (t == FileFamily::image) return route(ConverterKind::poppler);
        if (t == FileFamily::pdf) return refuse("Это уже PDF; страницы — pdf_pages");
        if (t == FileFamily::ebook) return route(ConverterKind::calibre);
        // These targets get a recipe in place of the plain refusal, so they are tested before it;
        // pdf to xlsx gets the plain one.
        if (one_of(t_ext, {"doc", "odt", "rtf", "txt", "docx"})) {
          return refuse(
              "PDF в Word делается так: read_pdf (скан — с ocr: true), затем create_docx рядом с исходником — "
              "заголовки, списки и таблицы перенеси блоками. Заранее скажи человеку, что оформление упростится. "
              "Word и LibreOffice для этого не зови: Word на PDF зависает, LibreOffice раскладывает текст рамками");
        }
        return refuse("Из PDF в ." + std::string(t_ext) + " не переводится");
      case FileFamily::ebook:
        if (t == FileFamily::ebook || one_of(t_ext, {"pdf", "txt", "rtf", "htm", "odt", "docx", "html"})) {
          if (has(ConverterKind::calibre)) return UseConverter{ConverterKind::calibre};
          // A narrower substitute for a missing calibre: epub to docx can still go through pandoc,
          // while mobi to docx or epub to pdf asks for calibre.
          if (s_ext == "epub" && one_of(t_ext, {"odt", "htm", "txt", "docx", "html"}) && has(ConverterKind::pandoc)) {
            return UseConverter{ConverterKind::pandoc};
          }
          return NeedsProgram{"calibre"};
        }
        return refuse("Книгу в ." + std::string(t_ext) + " не перевести");
      case FileFamily::markup:
        if (t_ext == "pdf") {
          return refuse(
              "Markdown в PDF: сначала docx (create_docx по разметке или convert_file в docx), потом "
              "convert_document в PDF");
        }
        if (one_of(t_ext, {"odt", "htm", "rtf", "docx", "html", "epub"})) {
          if (has(ConverterKind::pandoc)) return UseConverter{ConverterKind::pandoc};
          // Without pandoc, docx is refused with another way to reach it, while odt or epub asks
          // for the program. conversion_pair_check counts pandoc as installed, so it accepts md to
          // docx even where plan_conversion refuses it.
          if (t_ext == "docx") {
            return refuse(
                "Pandoc не стоит, и ставить его ради этого не нужно: Markdown в Word — create_docx по разметке "
                "(заголовки, списки numbered/bullets, таблицы — блоками)");
          }
          return NeedsProgram{"pandoc"};
        }
        return refuse("Markdown в ." + std::string(t_ext) + " не перевести");
      case FileFamily::web_page:
        if (one_of(t_ext, {"md", "markdown", "epub"})) return route(ConverterKind::pandoc);
        if (t_ext == "pdf") {
          if (has(ConverterKind::headless_browser)) return UseConverter{ConverterKind::headless_browser};
          return refuse(
              "Нет ни Chromium, ни Chrome — печатать страницу в PDF нечем (пакет Debian chromium); "
              "LibreOffice: convert_document");
        }
        return refuse("Офисные документы, таблицы и презентации переводит convert_document");
      case FileFamily::djvu:
        if (one_of(t_ext, {"pdf", "tif", "tiff"})) return route(ConverterKind::djvulibre);
        return refuse("DjVu сначала в PDF (convert_file, format pdf), а PDF — в картинки или текст");
      case FileFamily::office:
        return refuse("Офисные документы, таблицы и презентации переводит convert_document");
      case FileFamily::archive:
        return refuse(
            "Архивы распаковывает extract_archive, ZIP собирает create_archive, 7z — convert_file с папкой "
            "и format 7z");
      case FileFamily::unknown:
        break;
    }
    return refuse("Не знаю, чем перевести ." + std::string(s_ext) + " в ." + std::string(t_ext));
  }
};

}  // namespace

// No extension stands in two lists, so the order of the tests does not affect the answer. The
// family steers the whole plan: adding an extension here opens that family's routes to it at once.
FileFamily file_family(std::string_view e) {
  if (one_of(e, {"ts", "webm", "mpeg", "m2ts", "mp4", "m4v", "mov", "mkv", "avi", "wmv", "3gp", "flv", "mpg", "mts",
                 "vob"}))
    return FileFamily::video;
  if (one_of(e, {"opus", "flac", "aiff", "mp3", "wav", "ogg", "oga", "m4a", "aac", "wma", "amr", "aif", "caf"}))
    return FileFamily::audio;
  if (one_of(e, {"jpeg", "webp", "heic", "heif", "avif", "tiff", "jpg", "png", "bmp", "gif", "tif", "psd",
                 "svg",  "ico",  "jxr",  "cr2",  "cr3",  "nef",  "arw", "dng", "raf", "orf", "rw2"}))
    return FileFamily::image;
  if (e == "pdf") return FileFamily::pdf;
  if (one_of(e, {"epub", "mobi", "azw3", "fb2", "azw"})) return FileFamily::ebook;
  if (one_of(e, {"md", "markdown", "rst"})) return FileFamily::markup;
  if (one_of(e, {"html", "htm"})) return FileFamily::web_page;
  if (one_of(e, {"djvu", "djv"})) return FileFamily::djvu;
  if (one_of(e,
             {"docx", "docm", "xlsx", "xlsm", "pptx", "doc", "rtf", "odt", "txt", "xls", "csv", "ods", "ppt", "odp"}))
    return FileFamily::office;
  if (one_of(e, {"7z", "gz", "zip", "rar", "tar", "tgz"})) return FileFamily::archive;
  return FileFamily::unknown;
}

bool program_available(ConverterKind kind) {
  return locate_converter(kind).has_value();
}

Route plan_conversion(std::string_view source_extension, std::string_view target_format, ConvertAction action,
                      const Availability& available) {
  return Planner{&available}.plan(source_extension, target_format, action);
}

std::optional<std::string> conversion_pair_check(std::string_view source_extension, std::string_view target_format,
                                                 ConvertAction action) {
  auto route = Planner{nullptr}.plan(source_extension, target_format, action);
  // With a null availability the plan never yields NeedsProgram, so whatever is not a refusal is a
  // converter, and nullopt means accepted.
  if (auto* refused = std::get_if<Refused>(&route)) return refused->text;
  return std::nullopt;
}

}  // namespace nivora::convert
