// The conversion vocabulary: actions, options, converters, target bitrates and the missing-program reply.
#include "src/convert/vocabulary.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/system/program_catalog.hpp"
#include "tools/system/program_locator.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::convert {

namespace fs = std::filesystem;

namespace {

// A whole decimal number (sign, digits, one point, exponent) and nothing else.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text counts only if `end`
  // reached the terminator: "12px" stops at "p" and is refused, and "abc" leaves `end` at the
  // start.
  if (end == copy.c_str() || *end != '\0') return std::nullopt;
  // strtod also reads "inf", "nan" and hexadecimal forms; only plain decimals are options.
  for (char c : copy) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  // A text such as "1e999" passes these checks and comes back as infinity, so callers must still
  // test isfinite; the sign is theirs to check too.
  return value;
}

// Finds the raw value of one option, with `options` winning over the top level. A key present in
// `options` wins even when its value is null or unreadable, so {"options": {"fps": null}, "fps":
// 30} gives the null and not 30. The pointer points into `args` and is valid only as long as
// `args` is unchanged.
const Json* option(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  if (auto options = args.find("options"); options != args.end() && options->is_object()) {
    if (auto it = options->find(key); it != options->end()) return &*it;
  }
  if (auto it = args.find(key); it != args.end()) return &*it;
  return nullptr;
}

// Rounds a positive number to a whole one: 2.5 gives 3, while 0.4 rounds to 0 and so counts as
// absent.
std::optional<std::uint32_t> whole_option(const Json* value) {
  auto number = positive_option_number(value);
  if (!number) return std::nullopt;
  const double rounded = std::round(*number);  // halves away from zero
  if (rounded <= 0) return std::nullopt;
  // The cap comes before the cast because converting a double beyond the range of uint32 is
  // undefined behaviour.
  return static_cast<std::uint32_t>(std::min(rounded, 4294967295.0));
}

// The first row doubles as the fallback of converter_info, so its place in the table matters.
constexpr ConverterInfo kConverters[] = {
    {ConverterKind::ffmpeg, "FFmpeg", "ffmpeg"},
    {ConverterKind::imagemagick, "GraphicsMagick", "imagemagick"},
    {ConverterKind::windows_codecs, "кодеки изображений Windows", ""},
    {ConverterKind::poppler, "Poppler (pdftoppm)", "poppler"},
    {ConverterKind::calibre, "Calibre (ebook-convert)", "calibre"},
    {ConverterKind::pandoc, "Pandoc", "pandoc"},
    {ConverterKind::seven_zip, "7-Zip", "7zip"},
    {ConverterKind::headless_browser, "браузер без окна", ""},
    {ConverterKind::djvulibre, "DjVuLibre (ddjvu)", "djvulibre"},
};

}  // namespace

std::expected<ConvertAction, base::Failure> read_action(const Json& args) {
  auto it = args.is_object() ? args.find("action") : args.end();
  // For arguments that are not an object `it` is already end(), so this one test covers that case,
  // a missing key and a value of another type.
  if (it == args.end() || !it->is_string()) return ConvertAction::convert;
  const std::string text = base::ascii_lower(tools::system::trim(it->get_ref<const std::string&>()));
  if (text.empty() || text == "convert") return ConvertAction::convert;
  if (text == "compress") return ConvertAction::compress;
  // "trim", and "audio" below, are accepted as second spellings; action_label gives back only
  // "cut" and "extract_audio".
  if (text == "cut" || text == "trim") return ConvertAction::cut;
  if (text == "extract_audio" || text == "audio") return ConvertAction::extract_audio;
  if (text == "frames") return ConvertAction::frames;
  if (text == "merge") return ConvertAction::merge;
  if (text == "resize") return ConvertAction::resize;
  return std::unexpected("Неизвестное action: " + text +
                         ". Есть: convert, compress, cut, extract_audio, frames, merge, resize");
}

std::string_view action_label(ConvertAction action) {
  switch (action) {
    case ConvertAction::convert:
      return "convert";
    case ConvertAction::compress:
      return "compress";
    case ConvertAction::cut:
      return "cut";
    case ConvertAction::extract_audio:
      return "extract_audio";
    case ConvertAction::frames:
      return "frames";
    case ConvertAction::merge:
      return "merge";
    case ConvertAction::resize:
      return "resize";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new action has no label.
  return "convert";
}

std::optional<double> positive_option_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<double> number;
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_string()) {
    std::string text(tools::system::trim(value->get_ref<const std::string&>()));
    // The comma is only ever a decimal point, not a thousands separator: "1,5" is 1.5, "1,000" is
    // 1, and "1,000.5" is refused for its two points.
    for (char& c : text) {
      if (c == ',') c = '.';
    }
    number = parse_decimal(text);
  }
  // One test for both forms of input: a value of another type or unreadable text left `number`
  // empty, and infinity, zero and negatives are dropped here.
  if (!number || !std::isfinite(*number) || *number <= 0) return std::nullopt;
  return number;
}

std::optional<double> time_option_seconds(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) {
    const double seconds = value->get<double>();
    // Zero is allowed, unlike in positive_option_number, since a cut may start at 0.
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return seconds;
  }
  if (!value->is_string()) return std::nullopt;
  std::string text(tools::system::trim(value->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  for (char& c : text) {
    if (c == ',') c = '.';
  }
  double total = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    const std::string part = tools::system::trim(
        std::string_view(text).substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    // A part that is empty after trimming fails to parse, so "1:", ":30" and "1::30" are refused
    // as a whole.
    auto number = parse_decimal(part);
    if (!number || *number < 0 || !std::isfinite(*number)) return std::nullopt;
    // Each further part moves the earlier ones up by a factor of 60: "0:01:30" goes 0, 1, 90.
    // Parts are not limited to 59, so "1:90" is 150, and the last one may carry a fraction.
    total = total * 60 + *number;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return total;
}

ConvertOptions read_options(const Json& args) {
  ConvertOptions options;
  options.target_mb = positive_option_number(option(args, "target_mb"));
  options.start = time_option_seconds(option(args, "start"));
  options.end = time_option_seconds(option(args, "end"));
  options.max_side = whole_option(option(args, "max_side"));
  // Values above 100 are lowered to 100, not dropped; an absent quality stays absent, leaving the
  // default to whoever uses the options.
  if (auto quality = whole_option(option(args, "quality"))) options.quality = std::min<std::uint32_t>(*quality, 100);
  options.fps = positive_option_number(option(args, "fps"));
  options.width = whole_option(option(args, "width"));
  options.dpi = whole_option(option(args, "dpi"));
  return options;
}

const ConverterInfo& converter_info(ConverterKind kind) {
  for (const auto& info : kConverters) {
    if (info.kind == kind) return info;
  }
  // Keeps the returned reference valid for a kind with no row of its own; a new ConverterKind
  // needs a row, or it would be shown as FFmpeg.
  return kConverters[0];
}

std::optional<fs::path> locate_converter(ConverterKind kind) {
  using tools::system::locate_program_binary;
  switch (kind) {
    case ConverterKind::ffmpeg:
      return locate_program_binary("ffmpeg");
    case ConverterKind::imagemagick:
      return locate_program_binary("gm");
    case ConverterKind::windows_codecs:
      return std::nullopt;
    case ConverterKind::poppler:
      return locate_program_binary("pdftoppm");
    case ConverterKind::calibre:
      return locate_program_binary("ebook-convert");
    case ConverterKind::pandoc:
      return locate_program_binary("pandoc");
    case ConverterKind::seven_zip:
      return locate_program_binary("7z");
    case ConverterKind::headless_browser:
      // Tried in this order and the first one found wins, so Chromium is preferred over Chrome
      // when both are installed.
      for (auto name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
        if (auto found = locate_program_binary(name)) return found;
      }
      return std::nullopt;
    case ConverterKind::djvulibre:
      return locate_program_binary("ddjvu");
  }
  return std::nullopt;
}

// Splits a size budget into audio and video bitrates. The size in MiB becomes kilobits, is divided
// by the duration, and 5% is held back; `factor` scales the result, so a lower one gives a smaller
// file. For 8 MB over 120 s with factor 1, the total is about 531 kbit/s: 64 for audio, 467 for
// video, and a height of 480.
std::expected<TargetBitrate, base::Failure> target_size_bitrate(double target_mb, double duration_s, double factor) {
  if (duration_s <= 0) return std::unexpected(std::string("Не удалось узнать длительность — сжать до размера нечем"));
  const double total = target_mb * 1048576.0 * 8 / 1000 / duration_s * 0.95 * factor;
  // Audio takes a fixed step by total bitrate (below 400, below 1200, or above) and video gets the
  // rest.
  const double audio = total < 400 ? 48 : total < 1200 ? 64 : 128;
  const double video = total - audio;
  if (video < 60) {
    char size[64];
    std::snprintf(size, sizeof size, "%.17g", target_mb);
    // The shortest text that reads back as the same number.
    for (int digits = 1; digits <= 17; ++digits) {
      std::snprintf(size, sizeof size, "%.*g", digits, target_mb);
      if (std::strtod(size, nullptr) == target_mb) break;
    }
    return std::unexpected("В " + std::string(size) + " МБ ролик длиной " +
                           std::to_string(static_cast<long long>(std::llround(duration_s))) +
                           " с не уложить: на картинку остаётся меньше 60 кбит/с. Скажи человеку и предложи размер "
                           "побольше или кусок короче");
  }
  TargetBitrate bitrate;
  bitrate.audio_kbps = static_cast<std::uint32_t>(audio);
  // Rounded down so as not to exceed the budget, and clamped so that the cast stays within uint32.
  bitrate.video_kbps = static_cast<std::uint32_t>(std::clamp(std::floor(video), 0.0, 4294967295.0));
  if (video < 2500) {
    bitrate.scale = true;
    // Lower bitrates get a smaller picture. From 2500 kbit/s up, `scale` stays false and `height`
    // stays 0, so `height` has meaning only when `scale` is set.
    bitrate.height = video >= 1200 ? 1080 : video >= 600 ? 720 : video >= 300 ? 480 : 360;
  }
  return bitrate;
}

Json needs_program_reply(std::string_view key, std::string_view source_extension, std::string_view target_format) {
  const auto* entry = tools::system::find_catalog_entry(key);
  // A key that the catalog does not know still gives a usable reply: the key stands in for the
  // title, and the package is left out of both the message and `needs_program`.
  const std::string title = entry != nullptr ? std::string(entry->title) : std::string(key);
  // An empty source extension stands for packing a folder, which has no source format to name.
  const std::string purpose = !source_extension.empty()
                                  ? "." + std::string(source_extension) + " → ." + std::string(target_format)
                                  : "упаковки папки в ." + std::string(target_format);
  const std::string package = entry != nullptr ? " (пакет Debian " + std::string(entry->package) + ")" : "";
  Json needs = Json::object();
  needs["id"] = std::string(key);
  if (entry != nullptr) needs["package"] = std::string(entry->package);
  needs["title"] = title;
  Json reply = Json::object();
  reply["done"] = false;
  reply["message"] =
      "Для " + purpose + " нужна " + title + package + " — её на компьютере нет. Вызови install_program с id \"" +
      std::string(key) +
      "\": карточку с фактами (что, сколько весит, нужны ли права) человек увидит сам, ask_user перед этим "
      "не задавай. После установки повтори convert_file с теми же аргументами. Онлайн-конвертеры не "
      "предлагай.";
  reply["needs_program"] = std::move(needs);
  return reply;
}

std::string file_stem_or_default(const fs::path& path) {
  const std::string name = base::lossy_utf8(path.filename().string());
  if (name.empty() || name == "." || name == "..") return "файл";
  const auto dot = name.rfind('.');
  // A leading point does not start an extension, so ".profile" is its own stem.
  // lowercase_extension uses the same rule and gives "" for it.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return stem.empty() ? "файл" : stem;
}

std::string lowercase_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // Only the text after the last point counts: "a.tar.GZ" gives "gz", and a name ending in a point
  // gives "".
  if (dot == std::string::npos || dot == 0) return "";
  return base::lossy_utf8(base::ascii_lower(name.substr(dot + 1)));
}

RemoveOnExit::~RemoveOnExit() {
  std::error_code ignored;
  // The error_code form keeps remove_all from throwing a filesystem error out of a destructor. An
  // empty path means there is nothing to remove.
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string new_uuid_text() {
  std::random_device device;
  std::uniform_int_distribution<int> byte(0, 255);
  unsigned char b[16];
  for (auto& value : b) value = static_cast<unsigned char>(byte(device));
  // Version and variant bits are fixed over the random bytes: the high half of byte 6 becomes 4,
  // and the top two bits of byte 8 become 10, so 0xFF turns into 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string seconds_text(double seconds) {
  char text[64];
  // Three decimals always put a point in the text, and that point stops the stripping of zeros
  // below: "100.000" shrinks to "100." and not to "1". Anything finer than a millisecond is
  // rounded.
  std::snprintf(text, sizeof text, "%.3f", seconds);
  std::string out = text;
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace nivora::convert
