// look_at_image: arguments checked in full before the file is touched, then read, decode, upright,
// flatten, turn, cut and enlarge, the pixel ceiling, the byte budget, the copy, the request.
#include "tools/vision/look_at_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "base/files.hpp"
#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/paths.hpp"
#include "tools/vision/decode.hpp"

namespace nivora::tools::vision {

namespace {

// Answers a question about one picture file. look_at_image drives the chain: read_args yields an
// ImageArgs, read_image_file loads and uprights the picture, cut_region takes the asked fragment,
// and the encoded result is saved to disk and then sent through the gateway. Steps hand the Image
// on by move, and large buffers are dropped as soon as the next form exists. A failing step
// returns its error at once, so nothing after it runs. The order matters because region fractions
// refer to the picture after rotate.
constexpr std::string_view kModesHelp =
    "answer — ответ на вопрос, text — дословная расшифровка всего текста изображения";
constexpr std::string_view kRegionHelp =
    "region — фрагмент в долях от 0 до 1 от изображения (уже повёрнутого rotate): {\"x\": 0, \"y\": 0.5, \"width\": "
    "1, \"height\": 0.5} — нижняя половина";

// Fractions of the turned picture, not pixels. read_region lets them stray from -0.5 to 1.5, so
// cut_region has to clamp the edges before using them.
struct Region {
  double x = 0, y = 0, width = 0, height = 0;
};

// The checked arguments: path is absolute, rotate is one of 0, 90, 180 or 270, and an empty region
// means the whole picture.
struct ImageArgs {
  std::string path;
  bool text_mode = false;
  int rotate = 0;
  std::optional<Region> region;
};

std::string help(std::string_view head, std::string_view text) {
  return std::string(head) + std::string(text);
}

// Gives true for transcription and false for an answer. A missing, null or blank mode counts as
// "answer"; a value of another type or an unknown word is an error that lists the valid modes. The
// comparison is case-sensitive.
std::expected<bool, base::Failure> read_mode(const Json& args) {
  const auto it = args.find("mode");
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_string()) return std::unexpected("mode — строка (" + std::string(kModesHelp) + "), пришло " + it->dump());
  const std::string_view mode = base::trim_unicode_space(it->get_ref<const std::string&>());
  if (mode.empty() || mode == "answer") return false;
  if (mode == "text") return true;
  return std::unexpected("mode «" + std::string(mode) + "» неизвестен: " + std::string(kModesHelp));
}

// Reduces any whole number of degrees to a clockwise turn in 0..359 and accepts only quarter
// turns. So -90 becomes 270, 450 becomes 90, 360 becomes 0, and 45 is refused.
std::expected<int, base::Failure> read_rotate(const Json& args) {
  const auto it = args.find("rotate");
  if (it == args.end() || it->is_null()) return 0;
  const auto refuse = [&] {
    return std::unexpected("rotate — поворот по часовой стрелке: 0, 90, 180 или 270 градусов, пришло " + it->dump());
  };
  if (!it->is_number()) return refuse();
  std::int64_t whole = 0;
  if (it->is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative when read as signed, so it is held at
    // the maximum. That maximum leaves 7 when divided by 360, so the quarter-turn check below
    // refuses it.
    whole = it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                ? INT64_MAX
                : it->get<std::int64_t>();
  } else {
    const double value = it->get<double>();
    // JSON may carry 90.0 as a floating value, which is accepted; 90.5 is not.
    if (!std::isfinite(value) || value != std::trunc(value)) return refuse();
    // The bound is 2^63. Casting a double outside the range of int64 is undefined behaviour, so
    // such values are held at the ends instead. Both ends fail the quarter-turn check: the
    // remainders come to 7 and 352.
    if (value >= 9.2233720368547758e18) {
      whole = INT64_MAX;
    } else if (value <= -9.2233720368547758e18) {
      whole = INT64_MIN;
    } else {
      whole = static_cast<std::int64_t>(value);
    }
  }
  // The % operator keeps the sign of the dividend, hence the added 360: -90 % 360 is -90, plus 360
  // is 270. The second % brings 360 to 450 back into range.
  const std::int64_t turn = ((whole % 360) + 360) % 360;
  if (turn != 0 && turn != 90 && turn != 180 && turn != 270) return refuse();
  return static_cast<int>(turn);
}

// An absent or null region gives an empty optional, meaning no cut. Otherwise all four keys must
// be present and numeric; a region that is not an object leaves value null and fails with the same
// message.
std::expected<std::optional<Region>, base::Failure> read_region(const Json& args) {
  const auto it = args.find("region");
  if (it == args.end() || it->is_null()) return std::optional<Region>();
  double values[4] = {};
  static constexpr const char* kKeys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const Json* value = nullptr;
    if (it->is_object()) {
      const auto found = it->find(kKeys[i]);
      if (found != it->end()) value = &*found;
    }
    if (value == nullptr || !value->is_number()) return std::unexpected(help("region не разобран: ", kRegionHelp));
    values[i] = value->get<double>();
  }
  for (double v : values) {
    // The slack of half a picture on either side forgives slightly misplaced fractions, while a
    // pixel value such as 200 is caught and explained. Writing the test as a negated range also
    // rejects NaN, for which both comparisons are false.
    if (!(v >= -0.5 && v <= 1.5))
      return std::unexpected(help("region задаётся долями изображения, а не пикселями: ", kRegionHelp));
  }
  if (!(values[2] > 0) || !(values[3] > 0))
    return std::unexpected(help("У region нулевая ширина или высота: ", kRegionHelp));
  return Region{values[0], values[1], values[2], values[3]};
}

// Checks in the order path, mode, rotate, region, and reports only the first problem found.
std::expected<ImageArgs, base::Failure> read_args(const Json& args) {
  auto path = required_str_arg(args, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto absolute = absolute_path(*path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  ImageArgs out;
  out.path = path_text(*absolute);
  auto mode = read_mode(args);
  if (!mode) return std::unexpected(std::move(mode.error()));
  out.text_mode = *mode;
  auto rotate = read_rotate(args);
  if (!rotate) return std::unexpected(std::move(rotate.error()));
  out.rotate = *rotate;
  auto region = read_region(args);
  if (!region) return std::unexpected(std::move(region.error()));
  out.region = *region;
  return out;
}

double round4(double v) {
  return std::round(v * 10'000) / 10'000;
}

// The fragment of the turned picture, enlarged towards 1600 pixels; `reported` gets what was cut.
std::expected<Image, base::Failure> cut_region(Image image, const Region& region, Json& reported) {
  // The size is copied out here because the image is emptied further down, while the messages and
  // the reported fractions still need it.
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const double x0 = std::clamp(region.x, 0.0, 1.0);
  const double y0 = std::clamp(region.y, 0.0, 1.0);
  // The far edge is the sum of the unclamped values, clamped afterwards. With x = -0.2 and width
  // 0.5 the cut ends at 0.3, not at 0.5.
  const double x1 = std::clamp(region.x + region.width, 0.0, 1.0);
  const double y1 = std::clamp(region.y + region.height, 0.0, 1.0);
  // Near edges round down and far edges round up, so pixels touched in part are kept. At a width
  // of 1000, x = 0.1005 and width = 0.25 give left 100 and right 351, a cut of 251 pixels.
  const auto left = static_cast<std::uint32_t>(std::floor(x0 * w));
  const auto top = static_cast<std::uint32_t>(std::floor(y0 * h));
  const auto right = std::min(static_cast<std::uint32_t>(std::ceil(x1 * w)), w);
  const auto bottom = std::min(static_cast<std::uint32_t>(std::ceil(y1 * h)), h);
  const std::string size = std::to_string(w) + "×" + std::to_string(h);
  // Reached when clamping leaves nothing, for example x = 1.2 with width 0.2: both edges land on
  // the right border.
  if (right <= left || bottom <= top) {
    return std::unexpected("region лежит вне изображения " + size + ": " + std::string(kRegionHelp));
  }
  const std::uint32_t cw = right - left;
  const std::uint32_t ch = bottom - top;
  // At least 16 pixels are needed each way, or the full side if the picture itself is smaller: a
  // picture 10 pixels wide passes only when its whole width is taken.
  if (cw < std::min<std::uint32_t>(16, w) || ch < std::min<std::uint32_t>(16, h)) {
    return std::unexpected("region слишком мал: " + std::to_string(cw) + "×" + std::to_string(ch) + " px из " + size +
                           " — возьми фрагмент крупнее; " + std::string(kRegionHelp));
  }
  Image cut = crop(image, left, top, cw, ch);
  // Frees the full picture before the resampling allocates its output, so the two are not held
  // together.
  image = Image{};
  // The longer side is brought towards 1600 but by no more than three times, and never reduced
  // here. An 800×400 cut doubles to 1600×800, 300×200 becomes 900×600, and 2000×100 stays as it
  // is.
  const double scale = std::clamp(1600.0 / std::max(cw, ch), 1.0, 3.0);
  if (scale > 1.0) {
    cut = resample_catmull_rom(cut, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(cw * scale))),
                               std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(ch * scale))));
  }
  // Reports the rectangle after clamping and rounding to whole pixels, which can differ from the
  // request, as fractions of the turned picture. The enlargement does not affect them.
  reported = Json{{"x", round4(static_cast<double>(left) / w)},
                  {"y", round4(static_cast<double>(top) / h)},
                  {"width", round4(static_cast<double>(cw) / w)},
                  {"height", round4(static_cast<double>(ch) / h)}};
  return cut;
}

// Reads until end of file instead of trusting expected_size, which is only the first buffer size:
// the file may shrink or grow after stat. A result longer than kImageFileLimit tells the caller
// that the file is too large.
std::expected<std::string, base::Failure> read_whole(const std::string& path, std::uint64_t expected_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::os_error_text(std::error_code(errno, std::generic_category())));
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(expected_size));
  std::size_t have = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of zero bytes returns 0 and would
    // look like the end of the file. This also covers an expected size of 0.
    if (have == bytes.size()) {
      // The file grew since it was measured: no more than the limit is ever held.
      if (bytes.size() > kImageFileLimit) break;
      // The cap is one byte past the limit: that extra byte is what lets the caller tell a file
      // over the limit from one exactly at it.
      bytes.resize(std::min<std::size_t>(bytes.size() + 65536, kImageFileLimit + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first.
      const int error = errno;
      ::close(fd);
      return std::unexpected(
          base::or_kind(base::os_error_text(std::error_code(error, std::generic_category())), base::FailureKind::read));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero-filled tail that was never read into.
  bytes.resize(have);
  return bytes;
}

}  // namespace

// Loads, decodes, uprights and flattens one file. The size limit is checked twice: on the stat
// result, to refuse large files without reading them, and on the bytes read, in case the file grew
// in between.
std::expected<PreparedSource, base::Failure> read_image_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(base::or_kind(
        "Файл не найден: " + path + " (" + base::os_error_text(std::error_code(errno, std::generic_category())) + ")",
        base::FailureKind::read));
  }
  // Directories, devices and pipes stop here; opening a pipe for reading could block until a
  // writer appears.
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::refused("Это не файл: " + path));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kImageFileLimit) {
    return std::unexpected(base::too_large("Файл " + path + " слишком большой для изображения (" +
                                           std::to_string(size / 1048576) + " МБ)"));
  }
  auto bytes = read_whole(path, size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > kImageFileLimit) {
    return std::unexpected(base::too_large("Файл " + path + " слишком большой для изображения (" +
                                           std::to_string(bytes->size() / 1048576) + " МБ)"));
  }
  // The format is taken now because the encoded bytes are dropped right after decoding, before
  // orientation and flattening need memory of their own.
  const ImageFormat format = sniff_format(*bytes);
  auto decoded = decode_image(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  if (!decoded) {
    const std::string reason = decoded.error().over_memory_limit
                                   ? "картинка слишком большая, чтобы развернуть её в памяти — уменьши её или обрежь"
                                   : decoded.error().text;
    return std::unexpected(
        base::Failure("Файл " + path + " не читается как изображение (png, jpg, webp, bmp, gif): " + reason,
                      decoded.error().over_memory_limit ? base::FailureKind::too_large : base::FailureKind::parse));
  }
  PreparedSource source;
  // PNG, GIF and BMP sources ask the encoder for PNG; the other formats, JPEG and WebP among them,
  // leave the flag off.
  source.prefer_png = format == ImageFormat::png || format == ImageFormat::gif || format == ImageFormat::bmp;
  source.image = flatten_on_white(apply_orientation(std::move(decoded->image), decoded->orientation));
  if (source.image.width == 0 || source.image.height == 0)
    return std::unexpected(base::parse_failure("Изображение пустое: " + path));
  return source;
}

std::expected<ValueWithImages, base::Failure> look_at_image(VisionGateway& gateway, const Json& args,
                                                            const std::string& question, const CancelToken* cancel,
                                                            const std::string& task_id, const std::string& call_id,
                                                            std::size_t budget) {
  // Arguments that are not an object are treated as an object with no keys, so the readers below
  // can rely on the type.
  auto parsed = read_args(args.is_object() ? args : Json::object());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto source = read_image_file(parsed->path);
  if (!source) return std::unexpected(std::move(source.error()));
  // Taken before the move and before rotate: a 4000×3000 picture turned by 90 degrees is still
  // reported as 4000×3000. An orientation tag has already been applied.
  const std::uint32_t original_width = source->image.width;
  const std::uint32_t original_height = source->image.height;

  Image image = rotate_clockwise(std::move(source->image), parsed->rotate);
  Json region_reported;
  if (parsed->region) {
    auto cut = cut_region(std::move(image), *parsed->region, region_reported);
    if (!cut) return std::unexpected(std::move(cut.error()));
    image = std::move(*cut);
  }
  // The ceiling comes after the cut, so a fragment is taken from the full-resolution pixels and
  // not from a reduced picture.
  image = fit_pixel_ceiling(std::move(image));
  auto encoded = encode_for_vision(image, source->prefer_png, budget);
  // The pixels are no longer needed once encoded, and the request may take a while.
  image = Image{};
  if (!encoded) return std::unexpected(std::move(encoded.error()));

  // The copy is written before the request, so a failure to save means nothing is sent, and
  // sent_copy names the same bytes that went out.
  auto copy = save_vision_copy("vision-file", *encoded);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (auto written = write_whole_file(*copy, encoded->bytes); !written)
    return std::unexpected(std::move(written.error()));

  VisionOptions options;
  options.max_tokens = parsed->text_mode ? 8192 : 4096;
  options.mode = parsed->text_mode ? "text" : "answer";
  options.detail = "high";
  auto reply = vision_gateway_call(gateway, *encoded, question, options, cancel, task_id, call_id);
  if (!reply) return std::unexpected(std::move(reply.error()));

  const bool truncated = vision_result_flags(*reply);
  Json sent = {{"original_width", original_width},
               {"original_height", original_height},
               {"sent_width", encoded->width},
               {"sent_height", encoded->height},
               {"sent_bytes", encoded->bytes.size()},
               {"mime", encoded->mime},
               {"sent_copy", *copy}};
  // The region and rotate keys appear only when they had an effect. The turn is the reduced one: a
  // request for -90 is reported as 270, and 360 is left out.
  if (parsed->region) sent["region"] = std::move(region_reported);
  if (parsed->rotate != 0) sent["rotate"] = parsed->rotate;
  Json data = {{"answer", vision_answer_json(*reply)},
               {"truncated", truncated},
               {"model", reply->is_object() && reply->contains("model") ? (*reply)["model"] : Json(nullptr)},
               {"source", parsed->path},
               {"image", std::move(sent)},
               {"note", vision_answer_note(parsed->text_mode, truncated)}};
  return ValueWithImages{std::move(data), {*copy}};
}

}  // namespace nivora::tools::vision
