// The converter runs by kind: ffmpeg (with its probe and second pass), GraphicsMagick, pdftoppm, Calibre,
// pandoc, the headless browser and ddjvu.
#include "src/convert/runs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>

#include "base/files.hpp"
#include "base/staged_file.hpp"
#include "src/convert/media.hpp"
#include "src/convert/sandbox.hpp"
#include "tools/paths.hpp"

namespace nivora::convert {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs one planned conversion and reports the files it left in the work folder. convert_file_run
// picks the routine by kind; each builds its arguments, starts the program through run_converter
// and returns the first failure it meets. Runs with one output take its path from
// single_result_path and have single_result confirm that it exists, since an exit code of 0 does
// not prove that. Video frames and PDF pages come in unknown numbers, so find_result_files
// collects every file in the folder, which therefore must hold nothing else. The browser and
// pandoc add preparation around their runs because of what a source document may refer to.
std::expected<std::vector<fs::path>, base::Failure> single_result(const ConverterRun& run, const fs::path& result) {
  std::error_code ec;
  if (fs::is_regular_file(result, ec)) return std::vector<fs::path>{result};
  return std::unexpected(std::string(converter_info(run.kind).display_name) + " отработала, но файла результата нет");
}

fs::path temp_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

// Probing is optional: without ffprobe, or when the probe fails, facts stays empty and the
// conversion still goes ahead under the limit for an unknown duration.
std::expected<std::vector<fs::path>, base::Failure> run_ffmpeg(const ConverterRun& run) {
  std::optional<MediaFacts> facts;
  if (run.ffprobe) {
    if (auto document = run_probe(*run.ffprobe, full_probe_args(run.inputs.front()), run.cancel, true)) {
      facts = media_probe_parse(*document);
    }
  }
  // The limit applies to each pass separately, so a compression that needs its second pass may
  // take up to twice as long.
  const auto limit = ffmpeg_limit(facts ? facts->duration_s : std::nullopt);
  if (run.action == ConvertAction::frames) {
    // ffmpeg replaces %03d with the frame number: clip.mp4 to png gives clip_001.png, clip_002.png
    // and so on. The stem goes through escape_pattern because a percent sign of its own would
    // otherwise be read as part of the pattern.
    const fs::path pattern =
        run.work / (escape_pattern(file_stem_or_default(run.inputs.front())) + "_%03d." + run.format);
    auto args = ffmpeg_args(run.inputs.front(), pattern, run.format, run.action, run.options, facts, 1.0);
    if (!args) return std::unexpected(args.error());
    auto ran = run_converter(run.kind, run.program, *args, limit, run.cancel);
    if (!ran) return std::unexpected(ran.error());
    return find_result_files(run.work);
  }
  const fs::path result = single_result_path(run);
  auto args = ffmpeg_args(run.inputs.front(), result, run.format, run.action, run.options, facts, 1.0);
  if (!args) return std::unexpected(args.error());
  auto ran = run_converter(run.kind, run.program, *args, limit, run.cancel);
  if (!ran) return std::unexpected(ran.error());
  if (run.action == ConvertAction::compress && run.options.target_mb) {
    std::error_code ec;
    const auto size = fs::file_size(result, ec);
    // Up to 5% over the target is accepted: for 10 MB that is 11010048 bytes. Beyond it one more
    // pass runs with the factor 0.8 in place of 1.0, and its result is kept whatever its size. An
    // unreadable size counts as 0 and skips the second pass, leaving a missing file for
    // single_result to report.
    if (static_cast<double>(ec ? 0 : size) > *run.options.target_mb * 1048576.0 * 1.05) {
      // With the first output gone, single_result cannot mistake it for the product of the second
      // pass.
      fs::remove(result, ec);
      auto second = ffmpeg_args(run.inputs.front(), result, run.format, run.action, run.options, facts, 0.8);
      if (!second) return std::unexpected(second.error());
      auto again = run_converter(run.kind, run.program, *second, limit, run.cancel);
      if (!again) return std::unexpected(again.error());
    }
  }
  return single_result(run, result);
}

std::expected<std::vector<fs::path>, base::Failure> run_picture_tool(const ConverterRun& run) {
  // GraphicsMagick's `gm convert`, with ImageMagick's arguments where the two agree.
  std::vector<std::string> args{"convert"};
  // pdf and gif can hold several pages or frames, so for them every layer of the inputs is kept.
  const bool whole = run.format == "pdf" || run.format == "gif";
  for (const auto& input : run.inputs) {
    const std::string extension = lowercase_extension(input);
    const bool layered =
        extension == "tiff" || extension == "tif" || extension == "gif" || extension == "psd" || extension == "ico";
    // The suffix [0] selects the first layer: scan.tiff to png is read as "scan.tiff[0]", so a
    // many-page source still makes the one file that single_result expects.
    args.push_back(layered && !whole ? input.string() + "[0]" : input.string());
  }
  // Turns the pixels as the orientation tag says, before any resizing.
  args.emplace_back("-auto-orient");
  if (run.options.max_side) {
    const std::string side = std::to_string(*run.options.max_side);
    // The ">" only ever shrinks, and the proportions are kept: with 800, a 4000x3000 picture
    // becomes 800x600 and a 600x400 one stays as it is.
    args.insert(args.end(), {"-resize", side + "x" + side + ">"});
  }
  if (run.format == "jpg" || run.format == "jpeg") {
    // Transparency becomes white, not black, in a format that has none.
    args.insert(args.end(), {"-background", "white", "-flatten", "-quality",
                             std::to_string(run.options.quality ? *run.options.quality : 90)});
  } else if (run.format == "webp") {
    args.insert(args.end(), {"-quality", std::to_string(run.options.quality ? *run.options.quality : 80)});
  }
  const fs::path result = single_result_path(run);
  args.push_back(result.string());
  auto ran = run_converter(run.kind, run.program, args, 300s, run.cancel);
  if (!ran) return std::unexpected(ran.error());
  return single_result(run, result);
}

std::expected<std::vector<fs::path>, base::Failure> run_pdf_pages(const ConverterRun& run) {
  // Resolution decides the pixel size: at the default 150 an A4 page comes out at about 1240x1754.
  std::vector<std::string> args{"-r", std::to_string(run.options.dpi ? *run.options.dpi : 150)};
  if (run.format == "jpg" || run.format == "jpeg") {
    args.insert(args.end(), {"-jpeg", "-jpegopt", "quality=90"});
  } else if (run.format == "tif" || run.format == "tiff") {
    args.emplace_back("-tiff");
  } else {
    args.emplace_back("-png");
  }
  args.push_back(run.inputs.front().string());
  // pdftoppm takes a prefix here, not a file name, and adds the page number and extension itself.
  // The final names are therefore not known beforehand, and the folder is searched afterwards.
  args.push_back((run.work / file_stem_or_default(run.inputs.front())).string());
  auto ran = run_converter(run.kind, run.program, args, 600s, run.cancel);
  if (!ran) return std::unexpected(ran.error());
  return find_result_files(run.work);
}

// Chromium prints the page to PDF. The page is untrusted: it is printed in the sandbox (no network, nothing
// of the file system beyond the page's own folder and the system's programs), with its scripts switched
// off by a policy Chromium reads from the sandbox's /etc. Its own sandbox stays on: the user inside is not
// root, so Chromium does not refuse to start.
constexpr std::string_view kBrowserPolicy = "{\"DefaultJavaScriptSetting\": 2}\n";

// The browser writes its profile and the page into a scratch folder of its own, and only the
// finished PDF is moved to run.work. Each way out after the folder is created removes it.
std::expected<std::vector<fs::path>, base::Failure> run_browser(const ConverterRun& run) {
  const fs::path result = single_result_path(run);
  const fs::path folder = temp_folder() / ("nivora-edge-" + new_uuid_text());
  const fs::path work = folder / "work";
  const fs::path policies = folder / "policies";
  const fs::path page = run.inputs.front();
  std::error_code ec;
  fs::create_directories(work, ec);
  if (!ec) fs::create_directories(policies / "managed", ec);
  if (!ec) {
    std::ofstream(policies / "managed" / "nivora.json", std::ios::binary) << kBrowserPolicy;
    // Leaves the scratch folder open to its owner alone, whatever the process's default
    // permissions are.
    fs::permissions(folder, fs::perms::owner_all, ec);
  }
  if (ec) {
    fs::remove_all(folder, ec);
    return std::unexpected(std::string(converter_info(run.kind).display_name) +
                           " не запускается: не удалось подготовить рабочую папку");
  }
  // The arguments use the path as seen inside the sandbox, while the code below uses the one
  // outside: inside_work + "/page.pdf" and work / "page.pdf" are the same file.
  const std::string inside_work(kSandboxWork);
  auto command = sandboxed_command(run.program,
                                   {"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                    "--no-pdf-header-footer", "--user-data-dir=" + inside_work + "/profile",
                                    "--print-to-pdf=" + inside_work + "/page.pdf", sandbox_source_address(page)},
                                   page.has_parent_path() ? page.parent_path() : fs::path("."), work,
                                   {{policies, "/etc/chromium/policies"}});
  if (!command) {
    fs::remove_all(folder, ec);
    return std::unexpected(std::string(converter_info(run.kind).display_name) + " не запускается: " + command.error());
  }
  auto ran = run_converter(run.kind, command->program, command->args, 180s, run.cancel);
  if (ran) {
    fs::rename(work / "page.pdf", result, ec);  // into the work folder: the same file system as /tmp or not
    // Across file systems the copy is all or nothing: a part of the page (a full disk) is never taken
    // for the result.
    if (ec) (void)base::copy_file_staged(work / "page.pdf", result);
  }
  // Cleaning up comes before the look at ran, so a failed or stopped run leaves no scratch folder
  // either. Errors of the move are not reported here: if the PDF did not arrive, single_result
  // says so.
  fs::remove_all(folder, ec);
  if (!ran) return std::unexpected(ran.error());
  return single_result(run, result);
}

// The source is a file from outside, and a document may name any file or address as a picture (or as a
// cover in its metadata) for the writer to read. Pandoc's own sandbox would stop that, but Debian's pandoc
// cannot read its data files inside it and writes no docx, odt or epub there. So the source is read in the
// sandbox into pandoc's document tree, the tree keeps only pictures that are files inside the source's folder
// (symbolic links followed) and harmless metadata, and the writer runs on that tree.
Json safe_document_tree(Json tree, const fs::path& folder) {
  std::error_code ec;
  // The root is resolved the same way as the targets below, because the prefix comparison only
  // works between paths free of links and "..".
  const fs::path root = fs::weakly_canonical(folder, ec);
  const auto allowed = [&](const std::string& target) {
    // Turns away absolute and home paths, and by the colon also addresses such as http: and data:.
    // What remains is taken relative to the source's folder.
    if (target.empty() || target.front() == '/' || target.front() == '~' || target.find(':') != std::string::npos)
      return false;
    std::error_code error;
    const fs::path real = fs::canonical(folder / target, error);
    if (error || !fs::is_regular_file(real, error)) return false;
    // Compares whole path components, so /a/doc2 does not pass for /a/doc. With the root /a/doc,
    // "img/x.png" matches to the root's end and is allowed; "../x.png" resolves to /a/x.png,
    // differs at the last component of the root and is refused.
    const auto [end, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return end == root.end();
  };
  // A std::function, because the lambda has to call itself by name.
  const std::function<void(Json&)> walk = [&](Json& node) {
    if (node.is_array()) {
      for (auto& item : node) walk(item);
      return;
    }
    if (!node.is_object()) return;
    // In pandoc's tree an Image holds three parts: attributes, the description as inline content,
    // and a pair of target and title.
    if (node.value("t", Json()) == "Image" && node.contains("c") && node["c"].is_array() && node["c"].size() == 3) {
      const Json& target = node["c"][2];
      if (!(target.is_array() && !target.empty() && target[0].is_string() && allowed(target[0].get<std::string>()))) {
        // The picture gives way to a Span without attributes that keeps its description, so the
        // reader still sees the text.
        node = Json{{"t", "Span"}, {"c", Json::array({Json::array({"", Json::array(), Json::array()}), node["c"][1]})}};
      }
    }
    // Runs after the replacement as well, so a picture nested inside a kept description is checked
    // too.
    for (auto& [key, value] : node.items()) walk(value);
  };
  if (auto meta = tree.find("meta"); meta != tree.end() && meta->is_object()) {
    static const char* const kKept[] = {"title",    "subtitle", "author",  "date",       "lang",
                                        "abstract", "keywords", "subject", "description"};
    // Works by a list of what stays, so an unfamiliar key is dropped; cover-image, for one, would
    // name a file for the writer to read.
    Json kept = Json::object();
    for (const char* key : kKept) {
      if (meta->contains(key)) kept[key] = (*meta)[key];
    }
    *meta = std::move(kept);
  }
  if (auto blocks = tree.find("blocks"); blocks != tree.end()) walk(*blocks);
  // The kept fields are walked too, since an abstract can hold pictures just as the body can.
  if (auto meta = tree.find("meta"); meta != tree.end()) walk(*meta);
  return tree;
}

std::expected<std::vector<fs::path>, base::Failure> run_pandoc(const ConverterRun& run) {
  const fs::path result = single_result_path(run);
  const fs::path tree_file = run.work / ".document-tree.json";
  auto read = run_converter(run.kind, run.program,
                            {run.inputs.front().string(), "--sandbox", "-t", "json", "-o", tree_file.string()}, 180s,
                            run.cancel);
  if (!read) return std::unexpected(read.error());
  std::ifstream in(tree_file, std::ios::binary);
  // With exceptions switched off, a missing or broken tree gives a discarded value, which is
  // turned into a failure below.
  Json tree = Json::parse(in, nullptr, false);
  in.close();
  if (tree.is_discarded())
    return std::unexpected(std::string(converter_info(run.kind).display_name) + " отработала, но файла результата нет");
  const fs::path folder = run.inputs.front().has_parent_path() ? run.inputs.front().parent_path() : fs::path(".");
  // The temporary stream closes at the end of this statement, so the whole tree is on disk before
  // the writer starts. Invalid UTF-8 is replaced during the dump; by default it would throw.
  std::ofstream(tree_file, std::ios::binary | std::ios::trunc)
      << safe_document_tree(std::move(tree), folder).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The tree lies in the work folder but its pictures are named relative to the source, hence the
  // resource path.
  std::vector<std::string> args{
      tree_file.string(), "-f", "json", "-o", result.string(), "--resource-path=" + folder.string()};
  // Without this option pandoc writes only a fragment of HTML, with no head or body around it.
  if (run.format == "html" || run.format == "htm") args.emplace_back("--standalone");
  auto wrote = run_converter(run.kind, run.program, args, 180s, run.cancel);
  std::error_code ignored;
  // Removed whether or not the writer succeeded, so the tree is not left beside the result.
  fs::remove(tree_file, ignored);
  if (!wrote) return std::unexpected(wrote.error());
  return single_result(run, result);
}

}  // namespace

std::chrono::seconds ffmpeg_limit(const std::optional<double>& duration_s) {
  if (!duration_s) return 840s;
  // A 5 s clip gives 150 and is raised to 180; 100 s gives 720; 1000 s gives 6120 and is cut to
  // 3600.
  const double seconds = std::clamp(6 * *duration_s + 120, 180.0, 3600.0);
  return std::chrono::seconds(static_cast<long long>(seconds));
}

std::string page_address(const fs::path& page) {
  std::string text = tools::path_text(page);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string encoded;
  // Bytes are taken as unsigned: std::isalnum is undefined for negative values, and a UTF-8 byte
  // such as 0xC3 has to print as %C3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == ':' || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  return (encoded.starts_with("/") ? "file://" : "file:///") + encoded;
}

// Depends only on the run, so repeated calls name the same file. The label tells the result from
// its source when both would otherwise share a name.
fs::path single_result_path(const ConverterRun& run) {
  const std::string stem = file_stem_or_default(run.inputs.front());
  std::string label = stem;
  if (run.action == ConvertAction::merge && run.inputs.size() == 2) {
    label = stem + " + " + file_stem_or_default(run.inputs[1]);
  } else if (run.action == ConvertAction::merge && run.inputs.size() > 2) {
    // Counts the inputs after the first: three pictures starting with a.png give "a + ещё 2.pdf".
    label = stem + " + ещё " + std::to_string(run.inputs.size() - 1);
  } else if (lowercase_extension(run.inputs.front()) == run.format) {
    std::string suffix;
    if ((run.action == ConvertAction::convert || run.action == ConvertAction::resize) && run.options.max_side) {
      suffix = std::to_string(*run.options.max_side) + " px";
    } else if (run.action == ConvertAction::compress) {
      suffix = "сжато";
    } else if (run.action == ConvertAction::cut) {
      const std::string start = seconds_text(run.options.start.value_or(0));
      // With an end the label shows the range, without one just where the cut starts; a missing
      // start counts as 0.
      suffix = run.options.end ? start + "–" + seconds_text(*run.options.end) + " с" : "с " + start + " с";
    }
    if (!suffix.empty()) label = stem + " (" + suffix + ")";
  }
  // The extension is appended as text: replace_extension would cut "report.v2" down to "report".
  return run.work / (label + "." + run.format);
}

std::expected<tools::system::ExternalProgramRun, base::Failure> run_converter(
    ConverterKind kind, const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
    const tools::CancelToken* cancel, const tools::system::ExternalProgramOptions& options) {
  auto ran = tools::system::run_external_program(
      program.string(), args, limit, cancel, [] { return true; }, options);
  if (!ran) return std::unexpected(ran.error());
  // Any other exit code becomes a failure that carries the tail of the program's output, so
  // callers need only check for a value.
  if (ran->exit_code == 0) return ran;
  return std::unexpected(std::string(converter_info(kind).display_name) + " завершилась с ошибкой (код " +
                         std::to_string(ran->exit_code) + "): " + tools::system::output_tail(*ran, 600));
}

std::expected<std::vector<fs::path>, base::Failure> find_result_files(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code, so one unreadable entry is passed over without ending the loop; ec is
    // kept for the listing itself.
    std::error_code ignored;
    if (it->is_regular_file(ignored)) files.push_back(it->path());
  }
  // An interrupted listing is a failure even if files were found, so a partial set is not returned
  // as complete.
  if (ec) return std::unexpected(base::os_error_text(ec));
  if (files.empty()) return std::unexpected(std::string("Программа отработала, но файлов результата нет"));
  // Directory order is unspecified. Sorting by text puts zero-padded names such as _002 and _010
  // in the order of their numbers.
  std::sort(files.begin(), files.end());
  return files;
}

std::expected<std::vector<fs::path>, base::Failure> convert_file_run(const ConverterRun& run) {
  switch (run.kind) {
    case ConverterKind::ffmpeg:
      return run_ffmpeg(run);
    case ConverterKind::imagemagick:
      return run_picture_tool(run);
    case ConverterKind::poppler:
      return run_pdf_pages(run);
    case ConverterKind::headless_browser:
      return run_browser(run);
    case ConverterKind::calibre: {
      const fs::path result = single_result_path(run);
      // Calibre takes both formats from the extensions of the two names, so no format option is
      // passed.
      auto ran = run_converter(run.kind, run.program, {run.inputs.front().string(), result.string()}, 900s, run.cancel);
      if (!ran) return std::unexpected(ran.error());
      return single_result(run, result);
    }
    case ConverterKind::pandoc:
      return run_pandoc(run);
    case ConverterKind::djvulibre: {
      const fs::path result = single_result_path(run);
      auto ran = run_converter(
          run.kind, run.program,
          {run.format == "pdf" ? "-format=pdf" : "-format=tiff", run.inputs.front().string(), result.string()}, 1200s,
          run.cancel);
      if (!ran) return std::unexpected(ran.error());
      return single_result(run, result);
    }
    case ConverterKind::windows_codecs:
    case ConverterKind::seven_zip:
      break;
  }
  // The planner never picks these for a single conversion here (no Windows imaging component; 7-Zip packs
  // folders elsewhere).
  return std::unexpected(std::string(converter_info(run.kind).display_name) +
                         " не запускается: на этом компьютере её нет");
}

}  // namespace nivora::convert
