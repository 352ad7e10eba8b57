// convert_file: reads the request, collects the source files, plans them, runs the jobs one after another
// and describes what was produced.
#include "src/convert/convert_file.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <variant>

#include "base/files.hpp"
#include "base/text.hpp"
#include "src/convert/archive.hpp"
#include "src/convert/media.hpp"
#include "src/convert/outputs.hpp"
#include "src/convert/routes.hpp"
#include "tools/args.hpp"
#include "tools/cancel.hpp"
#include "tools/paths.hpp"
#include "tools/system/program_locator.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::convert {

namespace fs = std::filesystem;

namespace {

// One run of the converter. A merge puts all planned files into a single job; the other actions
// get one job per file, so one file's failure leaves the others alone.
struct Job {
  std::vector<fs::path> inputs;
  fs::path out_dir;
};

// Changes a to z only and leaves other bytes as they are, so UTF-8 text stays intact.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A missing key, a value that is not a string, blank text and arguments that are not an object all
// give nothing, so callers treat them alike as "not given".
std::optional<std::string> trimmed_string(const Json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const std::string text(base::trim_unicode_space(it->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

// Sizes only feed the description, so a file that cannot be measured counts as 0 bytes.
std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Highest byte first: the bytes 01 00 give 256. JPEG stores its numbers this way, while GIF, BMP
// and WebP need the little-endian readers below, where the same bytes give 1.
std::uint32_t big16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0] << 8 | p[1]);
}
std::uint32_t big32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
}
std::uint32_t little16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8);
}
std::uint32_t little24(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
}
// Joins two 16-bit halves, the lower one first, so the top byte is shifted as an unsigned number.
std::uint32_t little32(const unsigned char* p) {
  return little16(p) | little16(p + 2) << 16;
}

// The picture's size from its header alone: PNG, JPEG, GIF, BMP and WebP; nothing for other formats.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size(const fs::path& path) {
  // Only the first 64 KiB are read. A file that does not open leaves n at 0, every signature test
  // then fails on its length, and the answer is nothing.
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> head(65536);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  const std::size_t n = static_cast<std::size_t>(in.gcount());
  const unsigned char* b = head.data();
  if (n >= 24 && std::equal(b, b + 8, "\x89PNG\r\n\x1a\n")) return std::pair{big32(b + 16), big32(b + 20)};
  // Width and height follow the six signature bytes directly; this is the size of the whole
  // canvas, not of one frame.
  if (n >= 10 && (std::equal(b, b + 6, "GIF87a") || std::equal(b, b + 6, "GIF89a")))
    return std::pair{little16(b + 6), little16(b + 8)};
  if (n >= 26 && b[0] == 'B' && b[1] == 'M') {
    // A negative height marks rows stored from top to bottom, so its absolute value is the size:
    // -100 gives 100. The negation is done in 64 bits because the smallest 32-bit number has no
    // positive counterpart there.
    const auto height = static_cast<std::int32_t>(little32(b + 22));
    return std::pair{little32(b + 18),
                     static_cast<std::uint32_t>(height < 0 ? -static_cast<std::int64_t>(height) : height)};
  }
  if (n >= 30 && std::equal(b, b + 4, "RIFF") && std::equal(b + 8, b + 12, "WEBP")) {
    // The three bytes checked are the start code of a lossy key frame. Each size is 14 bits wide
    // with scaling in the two bits above, which the mask removes.
    if (std::equal(b + 12, b + 16, "VP8 ") && b[23] == 0x9d && b[24] == 0x01 && b[25] == 0x2a)
      return std::pair{little16(b + 26) & 0x3fff, little16(b + 28) & 0x3fff};
    if (std::equal(b + 12, b + 16, "VP8L") && b[20] == 0x2f) {
      // Width and height are packed as two 14-bit numbers, each stored one less than its value.
      // For 800 by 600 the bits are 799 + 599 * 16384 = 9814815; the low part gives 799 + 1 and
      // the shifted part 599 + 1.
      const std::uint32_t bits = little32(b + 21);
      return std::pair{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
    }
    // The extended header holds the canvas size as two 24-bit numbers, again each one less than
    // the real value.
    if (std::equal(b + 12, b + 16, "VP8X")) return std::pair{little24(b + 24) + 1, little24(b + 27) + 1};
    return std::nullopt;
  }
  if (n >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
    // Walks the JPEG segments from just after the two opening bytes until a frame header appears.
    // Metadata that pushes this header past the bytes read leaves the size unknown.
    std::size_t at = 2;
    // The frame header is read up to at + 8, so this bound keeps every access below inside the
    // bytes really read.
    while (at + 9 < n) {
      if (b[at] != 0xFF) return std::nullopt;
      const unsigned char marker = b[at + 1];
      // A marker may be preceded by extra FF fill bytes; moving one byte on lets the last FF pair
      // with the real marker code.
      if (marker == 0xFF) {
        ++at;
        continue;
      }
      const std::uint32_t length = big16(b + at + 2);
      // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
      // coding settings), whose contents would be misread as a size.
      const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      // JPEG stores the height before the width, so the offsets are swapped to return width first.
      if (frame) return std::pair{big16(b + at + 7), big16(b + at + 5)};
      // The length covers its own two bytes but not the two of the marker. A segment at 2 with
      // length 16 leads to the next one at 20. Even a length of 0 moves forward, so the loop ends.
      at += 2 + length;
    }
  }
  return std::nullopt;
}

// Builds one entry of the answer's "files". Only name, path, sizes and origin are certain;
// duration, codecs and dimensions are left out when they cannot be learned, and that never fails
// the conversion.
Json describe(const fs::path& produced, const Job& job, const std::optional<fs::path>& ffprobe,
              const tools::CancelToken* cancel) {
  Json description = Json::object();
  const std::uint64_t size = size_of(produced);
  description["path"] = tools::path_text(produced);
  description["name"] = tools::path_text(produced.filename());
  description["size"] = size;
  description["size_text"] = size_text(size);
  // Exactly one of "from" and "from_count" is set, and the summary in convert_file relies on this
  // to choose its wording.
  if (job.inputs.size() == 1) {
    description["from"] = tools::path_text(job.inputs.front().filename());
    description["from_size_text"] = size_text(size_of(job.inputs.front()));
  } else {
    description["from_count"] = job.inputs.size();
  }
  const std::string extension = lowercase_extension(produced);
  const FileFamily family = file_family(extension);
  // A GIF is probed like a video because it may be animated. Without ffprobe it can still get its
  // dimensions from the header below, if its family is image; a probe that fails gets no such
  // second try.
  if ((family == FileFamily::video || family == FileFamily::audio || extension == "gif") && ffprobe) {
    if (auto document = run_probe(*ffprobe, summary_probe_args(produced), cancel, false)) {
      const MediaFacts facts = media_probe_parse(*document);
      // Rounded to hundredths: 12.3456 becomes 1235 / 100 = 12.35.
      if (facts.duration_s) description["duration_s"] = std::round(*facts.duration_s * 100) / 100;
      Json codecs = Json::array();
      if (auto streams = document->find("streams"); streams != document->end() && streams->is_array()) {
        for (const auto& stream : *streams) {
          // value() throws on anything but an object, so other entries are passed over first. A
          // missing key then comes back as null and fails the comparisons below.
          if (!stream.is_object()) continue;
          const Json type = stream.value("codec_type", Json());
          const Json codec = stream.value("codec_name", Json());
          if ((type == "video" || type == "audio") && codec.is_string()) {
            codecs.push_back(type.get<std::string>() + ": " + codec.get<std::string>());
          }
        }
      }
      if (!codecs.empty()) description["codecs"] = std::move(codecs);
      if (facts.width) description["width"] = *facts.width;
      if (facts.height) description["height"] = *facts.height;
    }
  } else if (family == FileFamily::image) {
    if (auto dimensions = picture_size(produced)) {
      description["width"] = dimensions->first;
      description["height"] = dimensions->second;
    }
  }
  return description;
}

}  // namespace

// Lists the folder's own level without going into subfolders. Failing to open the folder is an
// error; an empty folder is an empty list.
std::expected<std::vector<fs::path>, base::Failure> folder_files(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> files;
  auto it = fs::directory_iterator(folder, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code ignored;
    if (!fs::is_regular_file(it->path(), ignored)) continue;  // a link counts by what it leads to
    const std::string name = base::ascii_lower(it->path().filename().string());
    // Leaves out hidden files, the folder settings and thumbnails of Windows, and temporary files.
    // The name is already lowercase, so "Thumbs.db" matches too.
    if (name.starts_with(".") || name == "desktop.ini" || name == "thumbs.db" || name.ends_with(".tmp")) continue;
    files.push_back(it->path());
  }
  // Directory order is arbitrary, while the order here decides the sequence of a merge and which
  // file chooses the converter. Names compare as text, so "10.jpg" comes before "2.jpg".
  std::sort(files.begin(), files.end());
  return files;
}

// Runs from cheap checks to costly work: nothing is converted until the request, the file count
// and the plan have passed. A needed confirmation or a missing program comes back as a reply
// without paths, not as an error, so callers must look at the data and not only at success.
std::expected<ConvertFileReply, base::Failure> convert_file(const Json& args, const tools::CancelToken* cancel) {
  // 1. The request.
  auto action = read_action(args);
  if (!action) return std::unexpected(action.error());
  const ConvertOptions options = read_options(args);
  std::vector<fs::path> paths;
  if (auto list = args.is_object() ? args.find("paths") : args.end(); list != args.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_string()) continue;
      const std::string text(base::trim_unicode_space(item.get_ref<const std::string&>()));
      if (text.empty()) continue;
      auto absolute = tools::absolute_path(text);
      if (!absolute) return std::unexpected(absolute.error());
      paths.push_back(*absolute);
    }
  }
  if (auto one = trimmed_string(args, "path")) {
    auto absolute = tools::absolute_path(*one);
    if (!absolute) return std::unexpected(absolute.error());
    // The single path goes in front of the list, so it leads a merge and is the first to choose
    // the converter.
    paths.insert(paths.begin(), *absolute);
  }
  if (paths.empty()) return std::unexpected(std::string("Нужен path — файл или папка (или paths — список файлов)"));
  std::optional<std::string> source_extension;
  // Every path must exist before any work starts, so one wrong name stops the call. The first
  // regular file also lends its extension as the default format below.
  for (const auto& path : paths) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return std::unexpected("Нет такого файла или папки: " + tools::path_text(path));
    if (!source_extension && fs::is_regular_file(status)) source_extension = lowercase_extension(path);
  }
  std::string format;
  if (auto given = args.is_object() ? args.find("format") : args.end(); given != args.end() && given->is_string()) {
    std::string text(base::trim_unicode_space(given->get_ref<const std::string&>()));
    text.erase(0, text.find_first_not_of('.'));  // all points: nothing left
    format = base::ascii_lower(text);
  }
  if (format.empty()) {
    switch (*action) {
      case ConvertAction::extract_audio:
        format = "mp3";
        break;
      case ConvertAction::frames:
        format = "png";
        break;
      case ConvertAction::merge:
        format = "pdf";
        break;
      case ConvertAction::compress:
      case ConvertAction::cut:
      case ConvertAction::resize:
        // These actions keep the source's format. When only folders were given there is no
        // extension to take, the format stays empty and the call asks for one.
        format = source_extension.value_or("");
        break;
      case ConvertAction::convert:
        break;
    }
  }
  if (format.empty())
    return std::unexpected(std::string("Нужен format — во что переводить (mp4, mp3, jpg, pdf, epub, 7z…)"));
  std::optional<fs::path> output;
  if (auto text = trimmed_string(args, "output")) {
    auto absolute = tools::absolute_path(*text);
    if (!absolute) return std::unexpected(absolute.error());
    output = *absolute;
  }

  // 2. A folder packed whole.
  {
    std::error_code ec;
    // Only a single folder is packed whole; several folders go on as collections of files. The
    // action is not looked at, and "zip" is sent along too so that the caller gets the refusal
    // naming create_archive.
    if (paths.size() == 1 && fs::is_directory(paths.front(), ec) && (format == "7z" || format == "zip")) {
      auto packed = create_archive_external(paths.front(), format, output, cancel);
      if (!packed) return std::unexpected(packed.error());
      ConvertFileReply reply{std::move(packed->data), {}};
      for (const auto& path : packed->produced) reply.paths.push_back(tools::path_text(path));
      return reply;
    }
  }

  // 3. The source files.
  std::vector<fs::path> accepted;
  Json skipped = Json::array();
  std::optional<fs::path> first_folder;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      // A file named by the caller is taken without a pair check; the planning step judges it
      // later.
      accepted.push_back(path);
      continue;
    }
    if (!first_folder) first_folder = path;
    auto listed = folder_files(path);
    if (!listed) return std::unexpected("Не открыть папку " + tools::path_text(path) + ": " + listed.error());
    for (const auto& file : *listed) {
      const std::string extension = lowercase_extension(file);
      // In a folder, files already in the target format need no work and are dropped silently,
      // unlike refused ones, which are reported with their reason.
      if (extension == format && *action == ConvertAction::convert) continue;
      if (auto refusal = conversion_pair_check(extension, format, *action)) {
        skipped.push_back(Json{{"path", tools::path_text(file)}, {"reason", *refusal}});
      } else {
        accepted.push_back(file);
      }
    }
  }

  // 4. Limits and confirmation.
  const std::size_t n = accepted.size();
  // Named files are always accepted, so this happens only when nothing but folders was given and
  // none of them held a suitable file.
  if (n == 0) {
    return std::unexpected("В " + tools::path_text(first_folder.value_or(paths.front())) +
                           " нет файлов, которые переводятся в ." + format);
  }
  if (n > 500)
    return std::unexpected("Файлов " + std::to_string(n) + " — за один вызов не больше 500; раздели по папкам");
  // From 21 to 500 files the user must agree first. A merge is exempt, since it makes one run
  // however many files it takes.
  if (n >= 21 && *action != ConvertAction::merge) {
    bool confirmed = false;
    if (auto count = args.is_object() ? args.find("confirm_count") : args.end();
        count != args.end() && count->is_number_integer()) {
      // The JSON library keeps signed and unsigned integers apart, so both are compared. The
      // signed branch tests for a negative before the cast, which would otherwise wrap to a huge
      // number; -1 alone agrees to any count.
      if (count->is_number_unsigned()) {
        confirmed = count->get<std::uint64_t>() == n;
      } else {
        const auto value = count->get<std::int64_t>();
        confirmed = value == -1 || (value >= 0 && static_cast<std::uint64_t>(value) == n);
      }
    }
    // The number must equal the present count: if 25 files were confirmed and the folder now holds
    // 26, the question is asked again.
    if (!confirmed) {
      const std::string where = first_folder && !first_folder->filename().empty()
                                    ? "«" + tools::path_text(first_folder->filename()) + "»"
                                    : "списке";
      Json data = Json::object();
      data["done"] = false;
      data["message"] =
          "В " + where + " " + std::to_string(n) + " файлов для перевода в " + ascii_upper(format) +
          ". Спроси человека через ask_user, делать ли все " + std::to_string(n) +
          ", и после «да» вызови convert_file с теми же аргументами и confirm_count: " + std::to_string(n) + ".";
      data["needs_confirmation"] = Json{{"count", n}};
      return ConvertFileReply{std::move(data), {}};
    }
  }

  // 5. Already there.
  if (lowercase_extension(accepted.front()) == format && *action == ConvertAction::convert && !options.max_side) {
    // Only a file named by the caller can get here, since folder files of this format were dropped
    // above. A given max_side lets the call through, because the picture can still change within
    // its format.
    return std::unexpected("Файл уже в формате ." + format + " — переводить не во что");
  }

  // 6. Planning: one converter for the whole call.
  std::optional<ConverterKind> kind;
  // The first file fixes the converter for the call, and its refusal ends the call. Later files
  // that are refused or need another converter move to "skipped", while a missing program stops
  // everything whichever file needs it.
  std::vector<fs::path> planned;
  for (const auto& file : accepted) {
    const std::string extension = lowercase_extension(file);
    const Route route = plan_conversion(extension, format, *action);
    if (const auto* needs = std::get_if<NeedsProgram>(&route)) {
      return ConvertFileReply{needs_program_reply(needs->key, extension, format), {}};
    }
    const auto* use = std::get_if<UseConverter>(&route);
    if (!kind) {
      if (const auto* refused = std::get_if<Refused>(&route)) return std::unexpected(refused->text);
      kind = use->kind;
      planned.push_back(file);
    } else if (use != nullptr && use->kind == *kind) {
      planned.push_back(file);
    } else {
      skipped.push_back(Json{{"path", tools::path_text(file)},
                             {"reason", "другой формат — ." + extension + "; переведи отдельным вызовом"}});
    }
  }

  // 7. The programs.
  auto program = locate_converter(*kind);
  if (!program) return std::unexpected(std::string(converter_info(*kind).display_name) + " не нашёлся");
  // ffprobe is optional: without it the conversion still runs and the description lacks media
  // facts.
  std::optional<fs::path> ffprobe = tools::system::locate_program_binary("ffprobe");

  // 8. Jobs.
  std::vector<Job> jobs;
  const auto folder_of = [](const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
  };
  if (*action == ConvertAction::merge) {
    // "output" is used as a folder, never as a file name. Without it a merge lands beside its
    // first file, and each separate job beside its own source.
    jobs.push_back(Job{planned, output.value_or(folder_of(planned.front()))});
  } else {
    for (const auto& file : planned) jobs.push_back(Job{{file}, output.value_or(folder_of(file))});
  }
  const auto started = std::chrono::steady_clock::now();

  // 9. The runs, one after another.
  Json failed = Json::array();
  Json files = Json::array();
  Json produced_paths = Json::array();
  Json notes = Json::array();
  std::vector<std::string> artifacts;
  for (const auto& job : jobs) {
    // Checked between jobs. Stopping returns an error without the list of results, but files from
    // finished jobs are not removed here.
    if (tools::is_cancelled(cancel)) return std::unexpected(std::string("Выполнение остановлено пользователем"));
    std::error_code ec;
    fs::create_directories(job.out_dir, ec);
    if (ec || !fs::is_directory(job.out_dir)) {
      // Gives the message a reason when no error was reported and yet the path is not a folder.
      if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
      return std::unexpected("Не создать папку " + tools::path_text(job.out_dir) + ": " + base::os_error_text(ec));
    }
    ConverterRun run{*kind,      *program, *kind == ConverterKind::ffmpeg ? ffprobe : std::nullopt,
                     job.inputs, {},       format,
                     *action,    options,  cancel};
    auto placed = convert_file_outputs(run, job.out_dir);
    if (!placed) {
      // With a single job its error is the call's error. With several it is noted under "failed"
      // and the rest go on, so a partly successful call still answers as done.
      if (jobs.size() == 1) return std::unexpected(placed.error());
      failed.push_back(Json{{"error", placed.error()}, {"path", tools::path_text(job.inputs.front())}});
      continue;
    }
    for (const auto& file : *placed) {
      if (file.note) notes.push_back(*file.note);
      files.push_back(describe(file.path, job, ffprobe, cancel));
      produced_paths.push_back(tools::path_text(file.path));
      artifacts.push_back(tools::path_text(file.path));
    }
  }

  // 11. The answer.
  if (artifacts.empty()) {
    std::string errors;
    for (const auto& entry : failed) errors += (errors.empty() ? "" : "; ") + entry["error"].get<std::string>();
    return std::unexpected("Ни один файл не перевёлся: " + errors);
  }
  Json summary = Json::array();
  // The summary stops at ten lines, while "files" and "paths" carry every result.
  for (std::size_t i = 0; i < files.size() && i < 10; ++i) {
    const Json& f = files[i];
    const std::string line = f["name"].get<std::string>() + " (" + f["size_text"].get<std::string>() + ")";
    summary.push_back(f.contains("from") ? f["from"].get<std::string>() + " → " + line : line);
  }
  Json data = Json::object();
  data["done"] = true;
  data["action"] = std::string(action_label(*action));
  data["format"] = format;
  data["engine"] = std::string(converter_info(*kind).display_name);
  data["program"] = tools::path_text(*program);
  // The count and the summary must be taken before the next line moves the list away.
  data["count"] = files.size();
  data["files"] = std::move(files);
  data["paths"] = std::move(produced_paths);
  data["summary"] = std::move(summary);
  // Whole seconds, cut and not rounded: 1.9 s is given as 1. Planning time is not included.
  data["seconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  // These three keys appear only when they have content, so readers must not expect them.
  if (!notes.empty()) data["notes"] = std::move(notes);
  if (!skipped.empty()) data["skipped"] = std::move(skipped);
  if (!failed.empty()) data["failed"] = std::move(failed);
  return ConvertFileReply{std::move(data), std::move(artifacts)};
}

}  // namespace nivora::convert
