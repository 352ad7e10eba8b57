// ffprobe's facts and ffmpeg's arguments: encoders by target format, cuts, sizes and bitrate limits.
#include "src/convert/media.hpp"

#include <cmath>
#include <cstdlib>

#include "src/convert/routes.hpp"
#include "tools/paths.hpp"
#include "tools/system/external_program.hpp"

namespace nivora::convert {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Takes the value either as a JSON number or as text, because ffprobe prints duration and bit_rate
// as strings. A null pointer, as pointer() returns for an absent key, gives no value, and so does
// any other JSON type.
std::optional<double> number_or_numeric_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole text must be a finite number: "12.5" passes, "12.5s" fails because parsing stops
    // at the "s", and "N/A" fails because nothing is parsed. strtod also accepts "inf" and "nan",
    // which isfinite turns away.
    if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

// The contains check comes first because at() throws on a missing path. The result points into the
// document and is valid only as long as the document is.
const Json* pointer(const Json& document, const char* path) {
  const Json::json_pointer at(path);
  return document.contains(at) ? &document.at(at) : nullptr;
}

void append(Args& args, std::initializer_list<std::string_view> items) {
  for (auto item : items) args.emplace_back(item);
}

// Each name here has a branch in audio_codec, so a format added to one list must be added to the
// other.
bool audio_target(std::string_view format) {
  for (auto name : {"mp3", "m4a", "aac", "wav", "ogg", "oga", "aif", "wma", "flac", "opus", "aiff"}) {
    if (format == name) return true;
  }
  return false;
}

// On false nothing has been appended, and ffmpeg_args turns that into a refusal.
bool audio_codec(std::string_view format, Args& args) {
  if (format == "mp3")
    append(args, {"-c:a", "libmp3lame", "-q:a", "2"});
  else if (format == "m4a" || format == "aac")
    append(args, {"-c:a", "aac", "-b:a", "192k"});
  else if (format == "wav")
    append(args, {"-c:a", "pcm_s16le"});
  else if (format == "aif" || format == "aiff")
    append(args, {"-c:a", "pcm_s16be"});
  else if (format == "flac")
    append(args, {"-c:a", "flac"});
  else if (format == "ogg" || format == "oga")
    append(args, {"-c:a", "libvorbis", "-q:a", "5"});
  else if (format == "opus")
    append(args, {"-c:a", "libopus", "-b:a", "96k"});
  else if (format == "wma")
    append(args, {"-c:a", "wmav2", "-b:a", "192k"});
  else
    return false;
  return true;
}

// Caps the longer side and never enlarges, since min() keeps a smaller source size; -2 derives the
// other side from the aspect ratio, rounded to an even number. With limit 1280, 1920x1080 becomes
// 1280x720 and 1080x1920 becomes 720x1280. The quotes keep the commas inside the expressions from
// ending the filter.
std::string side_limit_filter(std::uint32_t limit) {
  const std::string l = std::to_string(limit);
  return "scale='if(gt(iw,ih),min(" + l + ",iw),-2)':'if(gt(iw,ih),-2,min(" + l + ",ih))'";
}

// These containers keep an index that ffmpeg writes last; +faststart moves it to the front so that
// playback can begin before the whole file has arrived.
bool fast_start(std::string_view format) {
  return format == "mp4" || format == "m4v" || format == "mov";
}

}  // namespace

// Missing or mistyped fields leave their fact empty instead of failing, so callers must check each
// optional.
MediaFacts media_probe_parse(const Json& document) {
  MediaFacts facts;
  facts.duration_s = number_or_numeric_text(pointer(document, "/format/duration"));
  if (auto bits = number_or_numeric_text(pointer(document, "/format/bit_rate"))) {
    // Clamped before the cast, because converting a double outside the uint32 range is undefined.
    // A bit_rate of "128000" gives 128.
    const double kbps = std::clamp(*bits / 1000, 0.0, 4294967295.0);
    // A rate under 1 kbps stays unset, so ffmpeg_args treats it as unknown and sets no limit from
    // it.
    if (static_cast<std::uint32_t>(kbps) > 0) facts.bit_rate_kbps = static_cast<std::uint32_t>(kbps);
  }
  auto streams = document.is_object() ? document.find("streams") : document.end();
  if (streams == document.end() || !streams->is_array()) return facts;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    // A stream without codec_type yields null here, which equals neither "audio" nor "video", so
    // it is passed over.
    const Json type = stream.value("codec_type", Json());
    if (type == "audio") facts.has_audio = true;
    if (type != "video") continue;
    facts.has_video = true;
    for (auto [key, slot] : {std::pair{"width", &facts.width}, std::pair{"height", &facts.height}}) {
      auto it = stream.find(key);
      // The first video stream that has a usable value wins, so a later one, such as embedded
      // cover art, does not replace it. Width and height are filled independently, and negative
      // numbers are ignored.
      if (!slot->has_value() && it != stream.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        *slot = static_cast<std::uint32_t>(it->get<std::uint64_t>());
      }
    }
  }
  return facts;
}

std::vector<std::string> full_probe_args(const fs::path& input) {
  return {"-v",  "error", "-show_entries", "format=duration,bit_rate:stream=codec_type,codec_name,width,height",
          "-of", "json",  input.string()};
}

std::vector<std::string> summary_probe_args(const fs::path& file) {
  return {"-v",  "error", "-show_entries", "format=duration:stream=codec_type,codec_name,width,height",
          "-of", "json",  file.string()};
}

// With require_success off, JSON printed by a probe that exited with an error is still used; a run
// that could not be carried out or unparsable output gives nothing either way.
std::optional<Json> run_probe(const fs::path& ffprobe, const std::vector<std::string>& args,
                              const tools::CancelToken* cancel, bool require_success) {
  auto run = tools::system::run_external_program(ffprobe.string(), args, std::chrono::seconds(60), cancel,
                                                 [] { return true; });
  if (!run || (require_success && run->exit_code != 0)) return std::nullopt;
  // The false turns exceptions off: bad JSON comes back as a discarded value, tested next.
  Json document = Json::parse(run->stdout_text, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// "50%d.png" becomes "50%%d.png", which ffmpeg reads back as the literal name.
std::string escape_pattern(std::string_view name) {
  std::string out;
  for (char c : name) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Order matters throughout: ffmpeg applies options before "-i" to the input and those after it to
// the output, whose path must come last. The factor scales the bitrate computed from target_mb and
// has no effect elsewhere.
std::expected<std::vector<std::string>, base::Failure> ffmpeg_args(const fs::path& input, const fs::path& output,
                                                                   std::string_view format, ConvertAction action,
                                                                   const ConvertOptions& options,
                                                                   const std::optional<MediaFacts>& facts,
                                                                   double factor) {
  Args args;
  // "-n": ffmpeg never overwrites; it writes into a fresh work folder anyway.
  append(args, {"-hide_banner", "-loglevel", "error", "-nostdin", "-n"});
  // Placed before "-i", so ffmpeg seeks in the input and timestamps restart at zero; the length
  // below therefore has to be a duration, not an end position.
  if (action == ConvertAction::cut && options.start) append(args, {"-ss", seconds_text(*options.start)});
  const std::string input_extension = lowercase_extension(input);
  // A picture is read by ffmpeg's image-sequence reader, which takes "%d" in a name as a pattern.
  if (file_family(input_extension) == FileFamily::image && input_extension != "gif") {
    append(args, {"-f", "image2", "-pattern_type", "none"});
  }
  append(args, {"-i", input.string()});
  if (action == ConvertAction::cut) {
    if (!options.start && !options.end) {
      return std::unexpected(std::string("Для cut нужны options.start и/или options.end (секунды или 00:01:05)"));
    }
    if (options.end && !options.start) {
      // Without a start the cut begins at zero, so the end position is also the duration.
      append(args, {"-t", seconds_text(*options.end)});
    } else if (options.end && options.start) {
      if (*options.end <= *options.start) return std::unexpected(std::string("end должен быть позже start"));
      // Start 65 and end 95 give a duration of 30 seconds. The check above keeps it positive.
      append(args, {"-t", seconds_text(*options.end - *options.start)});
    }
  }
  // An unknown height counts as too tall, so the scale filter is added rather than skipped.
  const auto height_unknown = [&] { return !facts || !facts->height; };

  // The branch order decides overlapping cases: sound comes before everything, gif before frames,
  // and frames before single pictures, because frames in an image format would otherwise stop
  // after one picture.
  if (audio_target(format) || action == ConvertAction::extract_audio) {
    args.emplace_back("-vn");
    if (action == ConvertAction::compress && options.target_mb && facts && facts->duration_s) {
      // Size in kilobits divided by duration, less 5 percent. For 10 MB, 600 s and factor 1: 83886
      // / 600 = 139.8, times 0.95 = 132.8, written as "132k". The result stays within 32 to 320.
      const double kbps =
          std::clamp(factor * (*options.target_mb * 1048576.0 * 8 / 1000 / *facts->duration_s) * 0.95, 32.0, 320.0);
      append(args, {"-c:a", "libmp3lame", "-b:a", std::to_string(static_cast<int>(kbps)) + "k"});
    } else if (!audio_codec(format, args)) {
      // Reached by extract_audio with a format outside the audio list.
      return std::unexpected("Звук в ." + std::string(format) + " не пишу: mp3, m4a, wav, flac, ogg, opus");
    }
  } else if (format == "gif") {
    const std::string fps = options.fps ? seconds_text(*options.fps) : "10";
    // An explicit width wins over max_side; 480 applies when neither is given.
    const std::uint32_t width = options.width ? *options.width : options.max_side ? *options.max_side : 480;
    // One pass does both palette steps: split feeds one copy of the frames to palettegen and the
    // other to paletteuse. min() prevents enlarging, and "-loop 0" repeats endlessly.
    append(args, {"-vf",
                  "fps=" + fps + ",scale='min(" + std::to_string(width) +
                      ",iw)':-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse",
                  "-loop", "0", "-an"});
  } else if (action == ConvertAction::frames) {
    // The default of 1 means one picture per second of video.
    append(args, {"-vf", "fps=" + (options.fps ? seconds_text(*options.fps) : std::string("1"))});
    if (format == "jpg" || format == "jpeg") append(args, {"-q:v", "2"});
  } else if (file_family(format) == FileFamily::image) {
    if (options.max_side) append(args, {"-vf", side_limit_filter(*options.max_side)});
    if (format == "jpg" || format == "jpeg") append(args, {"-q:v", "2"});
    if (format == "webp") {
      append(args, {"-c:v", "libwebp", "-quality", std::to_string(options.quality ? *options.quality : 80)});
    }
    // One picture: "-update" makes the image writer take the name as it is, never as a pattern.
    append(args, {"-frames:v", "1", "-update", "1"});
  } else if (action == ConvertAction::compress) {
    if (options.target_mb) {
      // The bitrate is size divided by time, so a size target cannot be met without a duration.
      if (!facts || !facts->duration_s) {
        return std::unexpected(std::string("Не удалось узнать длительность ролика — сжать до размера нечем"));
      }
      auto bitrate = target_size_bitrate(*options.target_mb, *facts->duration_s, factor);
      if (!bitrate) return std::unexpected(bitrate.error());
      const std::uint32_t v = bitrate->video_kbps;
      // A video rate of 1000 gives maxrate 1200k and bufsize 2000k. The widening to 64 bits comes
      // before the multiplication, so large rates cannot wrap.
      append(args, {"-c:v", "libx264", "-preset", "medium", "-b:v", std::to_string(v) + "k", "-maxrate",
                    std::to_string(static_cast<std::uint64_t>(v) * 6 / 5) + "k", "-bufsize",
                    std::to_string(static_cast<std::uint64_t>(v) * 2) + "k", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    "-b:a", std::to_string(bitrate->audio_kbps) + "k"});
      // Only shrinks: a 1080-line source with a chosen height of 720 is scaled, a 480-line one is
      // left alone.
      if (bitrate->scale && (height_unknown() || *facts->height > bitrate->height)) {
        append(args, {"-vf", "scale=-2:" + std::to_string(bitrate->height)});
      }
    } else {
      append(args, {"-c:v", "libx264", "-preset", "medium", "-crf", "28", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                    "96k"});
      // min(720,ih) is needed because the filter is also added when the height is unknown, and a
      // small source must not be enlarged.
      if (height_unknown() || *facts->height > 720) append(args, {"-vf", "scale=-2:'min(720,ih)'"});
    }
    if (fast_start(format)) append(args, {"-movflags", "+faststart"});
  } else {
    if (format == "avi") {
      append(args, {"-c:v", "mpeg4", "-q:v", "5", "-c:a", "libmp3lame", "-q:a", "4"});
    } else if (format == "webm") {
      // For VP9, "-b:v 0" makes "-crf" a pure quality setting instead of one capped by a bitrate.
      append(args, {"-c:v", "libvpx-vp9", "-crf", "32", "-b:v", "0", "-row-mt", "1", "-c:a", "libopus", "-b:a", "96k"});
    } else {
      append(args, {"-c:v", "libx264", "-preset", "medium", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                    "128k"});
    }
    if (facts && facts->bit_rate_kbps && format != "avi" && format != "webm") {
      // Caps the peak at 110 percent of the source rate, but not below 600: 5000 gives 5500k with
      // an 11000k buffer, while 400 gives 440 and is raised to 600k.
      const std::uint64_t m = std::max<std::uint64_t>(600, static_cast<std::uint64_t>(*facts->bit_rate_kbps) * 11 / 10);
      append(args, {"-maxrate", std::to_string(m) + "k", "-bufsize", std::to_string(2 * m) + "k"});
    }
    if (options.max_side) {
      append(args, {"-vf", side_limit_filter(*options.max_side)});
    } else if (input_extension == "gif") {
      // yuv420p with x264 needs even sides, and a GIF may have odd ones: 301x201 becomes 300x200.
      // With max_side set, that filter is used instead, as a second "-vf" would override the
      // first.
      append(args, {"-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2"});
    }
    if (fast_start(format)) append(args, {"-movflags", "+faststart"});
  }
  args.push_back(output.string());
  return args;
}

}  // namespace nivora::convert
