// The conversion rules that need no program: options, routes, ffmpeg's arguments, names and sizes.
#include <gtest/gtest.h>

#include <fstream>

#include "src/convert/media.hpp"
#include "src/convert/outputs.hpp"
#include "src/convert/routes.hpp"
#include "src/convert/runs.hpp"
#include "src/convert/vocabulary.hpp"

namespace nivora::convert {
namespace {

namespace fs = std::filesystem;

// Checks the conversion rules as pure functions, without starting a converter. A request's JSON
// becomes an action and options, the planner picks a converter, a missing program or a refusal,
// and ffmpeg's argument list is built from the options and probed facts. Further tests cover the
// names, sizes, time limits and page addresses derived on the way. The last test alone touches the
// disk, in its own temporary directory, because taking a free name depends on the files already
// there. User-facing Russian texts are mostly compared in full, so rewording one means changing it
// here as well.
TEST(ConvertVocabulary, ActionsAndOptionsAreReadAsTheRequestGivesThem) {
  // Case and surrounding spaces are ignored and aliases are accepted, so " TRIM " becomes cut. A
  // missing action, or one that is not text (5), falls back to convert; only unknown text such as
  // "zip" is an error.
  const std::pair<Json, std::string> actions[] = {{Json::object(), "convert"},
                                                  {{{"action", " TRIM "}}, "cut"},
                                                  {{{"action", "audio"}}, "extract_audio"},
                                                  {{{"action", "Resize"}}, "resize"},
                                                  {{{"action", 5}}, "convert"}};
  for (const auto& [args, label] : actions) {
    auto action = read_action(args);
    ASSERT_TRUE(action) << args.dump();
    EXPECT_EQ(action_label(*action), label) << args.dump();
  }
  EXPECT_EQ(read_action(Json{{"action", "zip"}}).error(),
            "Неизвестное action: zip. Есть: convert, compress, cut, extract_audio, frames, merge, resize");

  // Options may sit inside `options` or beside it, and numbers may be text with a decimal comma:
  // "2,5" gives 2.5. Values that are negative, not numeric or of the wrong type are dropped
  // without an error, so the caller sees them as not given.
  const auto opts = read_options(Json{{"options", {{"quality", 150}, {"max_side", 0.3}, {"start", "1:30"}}},
                                      {"quality", 10},
                                      {"end", "1,5"},
                                      {"target_mb", "2,5"},
                                      {"fps", "-5"},
                                      {"dpi", "abc"},
                                      {"width", true}});
  EXPECT_EQ(opts.quality, 100u);  // inside `options` wins, and is kept within 100
  EXPECT_FALSE(opts.max_side);    // 0.3 rounds to 0: absent
  EXPECT_EQ(opts.start, 90.0);
  EXPECT_EQ(opts.end, 1.5);
  EXPECT_EQ(opts.target_mb, 2.5);
  EXPECT_FALSE(opts.fps);
  EXPECT_FALSE(opts.dpi);
  EXPECT_FALSE(opts.width);
  // An `options` that is not an object is passed over and the outer value still counts; "85,4"
  // rounds to 85.
  EXPECT_EQ(read_options(Json{{"options", "quality"}, {"quality", "85,4"}}).quality, 85u);
  // An empty part between colons, a negative time and empty text give no time at all, rather than
  // zero.
  for (const char* text : {"1::2", "-3", ""}) {
    // The reader takes a pointer to the value, so the Json has to be a named object that lives
    // through the call.
    const Json value(text);
    EXPECT_FALSE(time_option_seconds(&value)) << text;
  }
  const Json hours("0:01:30");
  EXPECT_EQ(time_option_seconds(&hours), 90.0);
}

TEST(ConvertVocabulary, TargetBitratesFollowTheTable) {
  // The figures fit 8 × 1048576 × 8 bits over 60 s, or 1118 kbit/s, of which 95% is 1062; taking
  // off 64 for audio leaves 998 for the picture.
  auto eight = target_size_bitrate(8, 60, 1.0);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->audio_kbps, 64u);
  EXPECT_EQ(eight->video_kbps, 998u);
  EXPECT_TRUE(eight->scale);
  EXPECT_EQ(eight->height, 720u);
  // The factor applies to the whole budget before the audio is taken off: 1062.5 × 0.8 − 64 = 786.
  // Scaling the video share alone would give 798.
  EXPECT_EQ(target_size_bitrate(8, 60, 0.8)->video_kbps, 786u);
  // The larger target moves to the next audio step and drops the scaling: 3320 − 128 = 3192
  // kbit/s.
  auto large = target_size_bitrate(25, 60, 1.0);
  EXPECT_EQ(large->audio_kbps, 128u);
  EXPECT_EQ(large->video_kbps, 3192u);
  EXPECT_FALSE(large->scale);
  // 1 MB over 600 s is about 14 kbit/s in total, below the 60 kbit/s the picture needs, so the
  // answer is an error to pass on to the person and not an unwatchable file.
  EXPECT_EQ(target_size_bitrate(1, 600, 1.0).error(),
            "В 1 МБ ролик длиной 600 с не уложить: на картинку остаётся меньше 60 кбит/с. Скажи человеку и предложи "
            "размер побольше или кусок короче");
}

TEST(ConvertVocabulary, AMissingProgramIsAskedForByItsDebianPackage) {
  const Json reply = needs_program_reply("ffmpeg", "mp4", "mp3");
  EXPECT_EQ(reply["done"], false);
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(reply["needs_program"], (Json{{"id", "ffmpeg"}, {"package", "ffmpeg"}, {"title", "FFmpeg"}}));
  EXPECT_EQ(
      reply["message"],
      "Для .mp4 → .mp3 нужна FFmpeg (пакет Debian ffmpeg) — её на компьютере нет. Вызови install_program с id "
      "\"ffmpeg\": карточку с фактами (что, сколько весит, нужны ли права) человек увидит сам, ask_user перед этим "
      "не задавай. После установки повтори convert_file с теми же аргументами. Онлайн-конвертеры не предлагай.");
  // An empty source format stands for a folder to be packed, which changes the wording of the
  // message.
  EXPECT_TRUE(needs_program_reply("7zip", "", "7z")["message"].get<std::string>().starts_with(
      "Для упаковки папки в .7z нужна 7-Zip (пакет Debian p7zip-full) — её на компьютере нет"));
  // The id and the Debian package can differ: the id stays imagemagick while the package to
  // install is graphicsmagick.
  EXPECT_EQ(needs_program_reply("imagemagick", "jpg", "pdf")["needs_program"]["package"], "graphicsmagick");
}

TEST(ConvertVocabulary, NamesAndSizes) {
  EXPECT_EQ(file_stem_or_default("/a/clip.mp4"), "clip");
  // Only the last extension is cut off, and a leading dot does not start one, so .profile keeps
  // its whole name and has an empty extension. A path without a file name gets the default word.
  EXPECT_EQ(file_stem_or_default("/a/a.tar.gz"), "a.tar");
  EXPECT_EQ(file_stem_or_default("/a/.profile"), ".profile");
  EXPECT_EQ(file_stem_or_default("/"), "файл");
  EXPECT_EQ(lowercase_extension("/a/Photo.JPG"), "jpg");
  EXPECT_EQ(lowercase_extension("/a/.profile"), "");
  EXPECT_EQ(seconds_text(65.0), "65");
  EXPECT_EQ(seconds_text(1.5), "1.5");
  EXPECT_EQ(seconds_text(12.345), "12.345");
  // The steps sit at the edges of the rule. Below 1024 the size is in bytes; one decimal is shown
  // under 10 units and none from 10 on. The unit changes at 1000, not 1024: 1023999 bytes is still
  // "1000 КБ", while 1024000 is 1000 КБ exactly and becomes "1,0 МБ".
  const std::pair<std::uint64_t, std::string> sizes[] = {
      {0, "0 байт"},    {1023, "1023 байт"},  {1024, "1,0 КБ"},    {1536, "1,5 КБ"},      {10137, "9,9 КБ"},
      {10240, "10 КБ"}, {1023999, "1000 КБ"}, {1024000, "1,0 МБ"}, {5ull << 30, "5,0 ГБ"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
}

// The planner with the programs of the case installed.
std::string plan(std::string_view from, std::string_view to, ConvertAction action,
                 std::initializer_list<ConverterKind> installed) {
  const std::vector<ConverterKind> have(installed);
  // The planner asks about programs through this predicate, so the outcome depends on the case's
  // list and not on what the machine running the test has installed.
  auto route = plan_conversion(
      from, to, action, [&](ConverterKind kind) { return std::find(have.begin(), have.end(), kind) != have.end(); });
  // The three outcomes are flattened to text so that one table can compare them. If the route is
  // neither of the first two, std::get takes the refusal, and it would throw should a fourth kind
  // be added without a branch here.
  if (auto* use = std::get_if<UseConverter>(&route))
    return "use " + std::string(converter_info(use->kind).display_name);
  if (auto* needs = std::get_if<NeedsProgram>(&route)) return "needs " + needs->key;
  return std::get<Refused>(route).text;
}

TEST(ConvertRoutes, EachPairGetsItsConverterOrItsAdvice) {
  using K = ConverterKind;
  using A = ConvertAction;
  struct Case {
    const char* from;
    const char* to;
    A action;
    // An initializer_list does not own its elements. They live as long as the `cases` array they
    // are written in, so a Case copied out of this test would not keep them.
    std::initializer_list<K> installed;
    std::string expected;
  };
  // Rows that differ in one thing show what decides. png to webp is served by FFmpeg, yet heic to
  // webp asks for imagemagick with FFmpeg present; png to jpg takes GraphicsMagick when both are
  // installed. A gif counts as moving picture for mp4 and a jpg does not. Refusals that name
  // another tool or action are part of the contract, since the reader of the message acts on them.
  const Case cases[] = {
      {"mp4", "mp3", A::convert, {K::ffmpeg}, "use FFmpeg"},
      {"mp4", "mp3", A::convert, {}, "needs ffmpeg"},
      {"mp3", "mp4", A::convert, {K::ffmpeg}, "Из звука видео не сделать"},
      {"mp3", "flac", A::convert, {K::ffmpeg}, "use FFmpeg"},
      {"mp4", "wmv", A::convert, {K::ffmpeg}, "Из .mp4 в .wmv не переводится"},
      {"mov",
       "png",
       A::convert,
       {K::ffmpeg},
       "Кадры из видео — convert_file с action: frames (options.fps — сколько кадров в секунду)"},
      {"heic", "webp", A::convert, {K::ffmpeg}, "needs imagemagick"},
      {"png", "webp", A::convert, {K::ffmpeg}, "use FFmpeg"},
      {"png", "jpg", A::convert, {K::imagemagick, K::ffmpeg}, "use GraphicsMagick"},
      {"jpg", "pdf", A::convert, {}, "needs imagemagick"},
      {"gif", "mp4", A::convert, {K::ffmpeg}, "use FFmpeg"},
      {"jpg", "mp4", A::convert, {K::ffmpeg}, "Из .jpg в .mp4 не переводится"},
      {"pdf", "png", A::convert, {K::poppler}, "use Poppler (pdftoppm)"},
      {"pdf", "pdf", A::convert, {}, "Это уже PDF; страницы — pdf_pages"},
      {"pdf", "xlsx", A::convert, {}, "Из PDF в .xlsx не переводится"},
      {"epub", "docx", A::convert, {K::pandoc}, "use Pandoc"},
      {"mobi", "docx", A::convert, {K::pandoc}, "needs calibre"},
      {"epub", "md", A::convert, {}, "Книгу в .md не перевести"},
      {"md", "html", A::convert, {}, "needs pandoc"},
      {"md", "docx", A::convert, {K::pandoc}, "use Pandoc"},
      {"html", "pdf", A::convert, {K::headless_browser}, "use браузер без окна"},
      {"html",
       "pdf",
       A::convert,
       {},
       "Нет ни Chromium, ни Chrome — печатать страницу в PDF нечем (пакет Debian chromium); LibreOffice: "
       "convert_document"},
      {"html", "docx", A::convert, {}, "Офисные документы, таблицы и презентации переводит convert_document"},
      {"djvu", "png", A::convert, {}, "DjVu сначала в PDF (convert_file, format pdf), а PDF — в картинки или текст"},
      {"djv", "tif", A::convert, {K::djvulibre}, "use DjVuLibre (ddjvu)"},
      {"docx", "pdf", A::convert, {}, "Офисные документы, таблицы и презентации переводит convert_document"},
      {"zip",
       "7z",
       A::convert,
       {},
       "Архивы распаковывает extract_archive, ZIP собирает create_archive, 7z — convert_file с папкой и format 7z"},
      {"", "pdf", A::convert, {}, "Не знаю, чем перевести . в .pdf"},
      {"jpg",
       "jpg",
       A::compress,
       {},
       "Сжимать и резать умею видео и аудио; картинку уменьши action resize, PDF сжать нечем"},
      {"pdf", "mp3", A::extract_audio, {}, "Звук достаётся из видео и аудио"},
      {"jpg", "png", A::merge, {}, "Склеиваю только картинки в один PDF"},
      {"pdf", "pdf", A::merge, {}, "Объединить PDF — pdf_pages с операцией merge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan(c.from, c.to, c.action, c.installed), c.expected) << c.from << " → " << c.to;
  }
  // Without programs, the folder walk accepts what a program would serve and keeps every other refusal.
  EXPECT_FALSE(conversion_pair_check("md", "docx", A::convert));
  // With no browser installed the table above refuses this pair with a text, yet the walk accepts
  // it, because a program could serve it. An empty result means accepted.
  EXPECT_FALSE(conversion_pair_check("html", "pdf", A::convert));
  EXPECT_EQ(conversion_pair_check("pdf", "mp3", A::convert), "Из PDF в .mp3 не переводится");
}

// Puts success and failure into one string, so a single comparison covers both. Arguments are
// joined by plain spaces, which means a file name containing a space looks like two arguments in
// the expected text.
std::string joined(const std::expected<std::vector<std::string>, std::string>& args) {
  if (!args) return "error: " + args.error();
  std::string out;
  for (const auto& a : *args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(ConvertMedia, FfmpegArgumentsFollowActionTargetAndFacts) {
  // "OUT" stands in for the output path and is expected last; facts default to unknown and the
  // size factor to 1.
  const auto args = [](std::string_view in, std::string_view format, ConvertAction action, ConvertOptions options,
                       std::optional<MediaFacts> facts = std::nullopt, double factor = 1.0) {
    return joined(ffmpeg_args(in, "OUT", format, action, options, facts, factor));
  };
  // -nostdin and -n keep ffmpeg from waiting for an answer and make it stop if the output already
  // exists, instead of overwriting it.
  const std::string head = "-hide_banner -loglevel error -nostdin -n ";
  ConvertOptions cut;
  cut.start = 65;
  cut.end = 90;
  // -ss stands before -i, so ffmpeg seeks in the input and output time starts from zero there. The
  // end therefore has to be given as a length: 90 − 65 = 25.
  EXPECT_EQ(args("in.mp4", "mp4", ConvertAction::cut, cut),
            head +
                "-ss 65 -i in.mp4 -t 25 -c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -c:a aac -b:a 128k "
                "-movflags +faststart OUT");
  // With no end there is no -t and the cut runs to the end of the file; an audio target also drops
  // the picture with -vn.
  ConvertOptions from;
  from.start = 1.25;
  EXPECT_EQ(args("in.mp4", "mp3", ConvertAction::cut, from),
            head + "-ss 1.25 -i in.mp4 -vn -c:a libmp3lame -q:a 2 OUT");
  // An end equal to the start would give an empty piece, so it is refused just as an earlier end
  // is described in the message.
  ConvertOptions same;
  same.start = same.end = 5;
  EXPECT_EQ(args("in.mp4", "mp4", ConvertAction::cut, same), "error: end должен быть позже start");
  EXPECT_EQ(args("in.mp4", "mp4", ConvertAction::cut, {}),
            "error: Для cut нужны options.start и/или options.end (секунды или 00:01:05)");
  EXPECT_EQ(args("in.mp4", "mp4", ConvertAction::extract_audio, {}),
            "error: Звук в .mp4 не пишу: mp3, m4a, wav, flac, ogg, opus");
  EXPECT_EQ(args("in.wav", "ogg", ConvertAction::convert, {}), head + "-i in.wav -vn -c:a libvorbis -q:a 5 OUT");
  // When both are set the width wins over max_side, and without options.fps a gif gets 10 frames a
  // second.
  ConvertOptions gif;
  gif.width = 320;
  gif.max_side = 640;
  EXPECT_NE(args("in.mp4", "gif", ConvertAction::convert, gif).find("fps=10,scale='min(320,iw)'"), std::string::npos);
  EXPECT_EQ(args("in.mp4", "jpg", ConvertAction::frames, {}), head + "-i in.mp4 -vf fps=1 -q:v 2 OUT");
  // Compressing a 1080-line source brings it down to 720. The -2 lets ffmpeg work out the width
  // and keep it even, and the quotes keep the comma in min() from splitting the filter.
  MediaFacts hd;
  hd.height = 1080;
  EXPECT_EQ(args("in.mp4", "mp4", ConvertAction::compress, {}, hd),
            head +
                "-i in.mp4 -c:v libx264 -preset medium -crf 28 -pix_fmt yuv420p -c:a aac -b:a 96k -vf "
                "scale=-2:'min(720,ih)' -movflags +faststart OUT");
  // Exactly 720 lines is already at the limit, so no scale filter is added.
  MediaFacts sd;
  sd.height = 720;
  EXPECT_EQ(args("in.mp4", "mp4", ConvertAction::compress, {}, sd).find("scale"), std::string::npos);
  // The source's bitrate caps the result, so that re-encoding does not inflate a slim file: 400
  // kbit/s is capped at 600 and 2000 at 2200, each with a buffer of twice the cap.
  MediaFacts slow;
  slow.bit_rate_kbps = 400;
  EXPECT_NE(args("in.mp4", "mp4", ConvertAction::convert, {}, slow).find("-maxrate 600k -bufsize 1200k"),
            std::string::npos);
  slow.bit_rate_kbps = 2000;
  EXPECT_NE(args("in.mp4", "mp4", ConvertAction::convert, {}, slow).find("-maxrate 2200k -bufsize 4400k"),
            std::string::npos);
  // The cap applies to mp4 here but is not added for webm, though the facts are the same.
  EXPECT_EQ(args("in.mp4", "webm", ConvertAction::convert, {}, slow).find("-maxrate"), std::string::npos);
  // The extension is matched whatever its case. A gif may have odd sides, which yuv420p H.264
  // cannot hold, so they are cut to even ones: 321 becomes trunc(160.5) × 2 = 320.
  EXPECT_NE(args("in.GIF", "mp4", ConvertAction::convert, {}).find("-vf scale=trunc(iw/2)*2:trunc(ih/2)*2"),
            std::string::npos);
  ConvertOptions small;
  small.target_mb = 1;
  MediaFacts long_audio;
  long_audio.duration_s = 600;
  // 1 MB over 600 s would be about 14 kbit/s even before the factor of 0.8, yet audio is given 32k
  // and not refused, unlike video with the same target.
  EXPECT_NE(args("in.mp3", "mp3", ConvertAction::compress, small, long_audio, 0.8).find("-b:a 32k"), std::string::npos);
  // Without a duration no bitrate can be worked out from a size, so a missing fact becomes an
  // error.
  EXPECT_EQ(args("in.mp4", "mp4", ConvertAction::compress, small),
            "error: Не удалось узнать длительность ролика — сжать до размера нечем");
  // A picture read by ffmpeg is never taken as a sequence pattern, and a still is written under its own name.
  ConvertOptions side;
  // The longer side is limited and the other follows: 2048×1536 becomes 1024×768. An 800×600
  // picture keeps its size, because min() never enlarges.
  side.max_side = 1024;
  EXPECT_EQ(args("in 50%d.png", "webp", ConvertAction::convert, side),
            head +
                "-f image2 -pattern_type none -i in 50%d.png -vf scale='if(gt(iw,ih),min(1024,iw),-2)':"
                "'if(gt(iw,ih),-2,min(1024,ih))' -c:v libwebp -quality 80 -frames:v 1 -update 1 OUT");
  // A doubled percent sign is a literal one in ffmpeg's file name patterns; quotes are left alone.
  EXPECT_EQ(escape_pattern("50% \"q\""), "50%% \"q\"");
}

TEST(ConvertMedia, ProbeOutputBecomesFacts) {
  // The numbers arrive as text. Width and height are taken separately, each from the first video
  // stream that has it, so 1280 comes from the second stream and 360 from the third.
  const auto facts = media_probe_parse(
      Json::parse(R"({"format":{"duration":"12.5","bit_rate":"900"},"streams":[{"codec_type":"audio"},)"
                  R"({"codec_type":"video","width":1280},{"codec_type":"video","width":640,"height":360}]})"));
  EXPECT_EQ(facts.duration_s, 12.5);
  EXPECT_FALSE(facts.bit_rate_kbps);  // 0.9 kbit/s cut to 0: absent
  EXPECT_EQ(facts.width, 1280u);
  EXPECT_EQ(facts.height, 360u);
  EXPECT_TRUE(facts.has_audio && facts.has_video);
  // Text that is not a number leaves the duration absent, not zero, which would look like a real
  // length.
  EXPECT_FALSE(media_probe_parse(Json::parse(R"({"format":{"duration":"N/A"}})")).duration_s);
}

TEST(ConvertRuns, ResultNamesLimitsAndPageAddresses) {
  const auto label = [](std::vector<fs::path> inputs, std::string format, ConvertAction action,
                        ConvertOptions options = {}) {
    // The fields are filled by position, so a change in their order in ConverterRun has to be
    // followed here. Only the file name is compared, not the directory.
    ConverterRun run{ConverterKind::ffmpeg,
                     "ffmpeg",
                     std::nullopt,
                     std::move(inputs),
                     "/w",
                     std::move(format),
                     action,
                     options,
                     nullptr};
    return single_result_path(run).filename().string();
  };
  // A suffix is added when the result keeps the source's extension and would otherwise share its
  // name; with a new extension, as in the next line, the plain stem is enough.
  EXPECT_EQ(label({"/a/clip.mp4"}, "mp4", ConvertAction::compress), "clip (сжато).mp4");
  EXPECT_EQ(label({"/a/clip.mp4"}, "webm", ConvertAction::compress), "clip.webm");
  ConvertOptions start;
  start.start = 12.5;
  EXPECT_EQ(label({"/a/a.mp4"}, "mp4", ConvertAction::cut, start), "a (с 12.5 с).mp4");
  ConvertOptions end;
  // A cut with only an end is labelled from 0, and one with only a start says where it begins.
  end.end = 30;
  EXPECT_EQ(label({"/a/a.mp4"}, "mp4", ConvertAction::cut, end), "a (0–30 с).mp4");
  EXPECT_EQ(label({"/a/a.jpg", "/a/b.png"}, "pdf", ConvertAction::merge), "a + b.pdf");
  // Two inputs are both named; with five, the first is named and the other four are counted, which
  // keeps the name short.
  EXPECT_EQ(label({"/a/a.jpg", "/b", "/c", "/d", "/e"}, "pdf", ConvertAction::merge), "a + ещё 4.pdf");
  ConvertOptions side;
  side.max_side = 1024;
  EXPECT_EQ(label({"/a/p.jpg"}, "jpg", ConvertAction::resize, side), "p (1024 px).jpg");
  EXPECT_EQ(label({"/a/p.jpg"}, "jpg", ConvertAction::resize), "p.jpg");
  // The limit grows with the length between the values shown: 10 s of media gets 180 s, 1000 s
  // gets 3600, and an unknown length gets 840.
  EXPECT_EQ(ffmpeg_limit(10.0), std::chrono::seconds(180));
  EXPECT_EQ(ffmpeg_limit(1000.0), std::chrono::seconds(3600));
  EXPECT_EQ(ffmpeg_limit(std::nullopt), std::chrono::seconds(840));
  // Letters outside ASCII are encoded byte by byte from UTF-8, so "М" becomes %D0%9C and a space
  // %20, while the slashes stay as separators.
  EXPECT_EQ(page_address("/home/u/Мои документы/a b.html"),
            "file:///home/u/%D0%9C%D0%BE%D0%B8%20%D0%B4%D0%BE%D0%BA%D1%83%D0%BC%D0%B5%D0%BD%D1%82%D1%8B/a%20b.html");
}

TEST(ConvertOutputs, AResultNeverReplacesAFileAndSaysWhichNameItGot) {
  // mkdtemp writes the generated name over the X's, so the pattern has to be a writable array and
  // not a string literal.
  char pattern[] = "/tmp/nivora-outputs-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next step looks for it.
  for (const char* name : {"photo.jpg", "photo (2).jpg"}) std::ofstream(root / name) << "old";
  EXPECT_EQ(unique_output_path(root, "photo", "jpg").filename(), "photo (3).jpg");
  std::ofstream(root / "made.jpg") << "new";
  // The same number 3 comes up again because the call above only chose a name and created nothing.
  auto placed = place_under_free_name(root / "made.jpg", root, "photo", "jpg");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->filename(), "photo (3).jpg");
  // The older file must still hold its own text, which proves the new one went beside it.
  std::ifstream original(root / "photo.jpg");
  std::string text((std::istreambuf_iterator<char>(original)), {});
  EXPECT_EQ(text, "old");
  fs::remove_all(root);
}

}  // namespace
}  // namespace nivora::convert
