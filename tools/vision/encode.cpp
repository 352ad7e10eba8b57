// The encoders and the budget ladder. An attempt whose size nobody quotes (PNG, JPEG at 90 and 80)
// stops as soon as its output passes the budget, and the three qualities of the whole picture are
// encoded at once on three threads; the outcome is the one the attempts in their order would give.
#include "tools/vision/encode.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include <jpeglib.h>
#include <png.h>

#include "tools/trace.hpp"

namespace nivora::tools::vision {

namespace {

// Turns an 8-bit picture into PNG or JPEG bytes in memory, under a byte budget that can cut an
// encoding short. Each attempt owns a heap-allocated sink that the library's callbacks find
// through a user pointer; they count the output, and both a library error and an exceeded budget
// leave by longjmp to the setjmp in the attempt function, which frees the library state and
// returns an Attempt. Callers test `error` before `over`, since bytes left by a failed attempt are
// not a file. encode_for_vision walks the attempts in order and shrinks the picture once the whole
// one fits at no quality.
constexpr std::size_t kNoBudget = std::numeric_limits<std::size_t>::max();

// What one attempt gives: its bytes when within the budget, and its whole size when it was counted.
struct Attempt {
  std::string bytes;
  // For an attempt that stopped early this is only the count reached at the stop, already past the
  // budget.
  std::uint64_t total = 0;
  bool over = false;    // more than the budget
  bool counted = true;  // `total` is the whole size (false when the attempt stopped early)
  // Empty means success; callers test nothing else to tell a failure, so going over the budget
  // must leave it empty.
  std::string error;    // the encoder's failure
};

// ---- JPEG ----

constexpr std::size_t kJpegChunk = 1 << 16;

// Holds everything an attempt touches between setjmp and longjmp. The buffers are members rather
// than locals of jpeg_write_all because a jump runs no destructors of the frames it skips.
struct JpegSink {
  jpeg_destination_mgr manager{};
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  bool stopped_over = false;
  bool failed = false;
  bool created = false;
  std::size_t budget = kNoBudget;
  bool count_past_budget = true;
  Attempt attempt;
  std::vector<unsigned char> chunk = std::vector<unsigned char>(kJpegChunk);
  std::vector<unsigned char> row;
};

// Counts n bytes of `chunk` and keeps them while the total fits; a total equal to the budget still
// fits. With 2,097,152 bytes of budget, 32 full chunks of 65,536 are kept and one more byte turns
// the attempt over. From then on the bytes are dropped, and either only the count goes on or the
// encoding stops.
void take_bytes(JpegSink* sink, std::size_t n) {
  Attempt& a = sink->attempt;
  a.total += n;
  if (!a.over && a.total <= sink->budget) {
    a.bytes.append(reinterpret_cast<const char*>(sink->chunk.data()), n);
    return;
  }
  if (!a.over) {
    a.over = true;
    a.bytes.clear();
    a.bytes.shrink_to_fit();
  }
  if (!sink->count_past_budget) {
    a.counted = false;
    // Tells jpeg_attempt that this jump is a budget stop and not an encoder failure, so it must be
    // set before the jump.
    sink->stopped_over = true;
    std::longjmp(sink->jump, 1);
  }
}

JpegSink* sink_of(j_compress_ptr info) {
  return reinterpret_cast<JpegSink*>(info->client_data);
}

void jpeg_sink_init(j_compress_ptr info) {
  JpegSink* sink = sink_of(info);
  info->dest->next_output_byte = sink->chunk.data();
  info->dest->free_in_buffer = sink->chunk.size();
}
boolean jpeg_sink_empty(j_compress_ptr info) {
  JpegSink* sink = sink_of(info);
  // libjpeg calls this when the buffer is full, so the whole chunk is taken without looking at
  // free_in_buffer. Both fields are then reset, or the next write would run past the chunk.
  take_bytes(sink, sink->chunk.size());
  info->dest->next_output_byte = sink->chunk.data();
  info->dest->free_in_buffer = sink->chunk.size();
  return TRUE;
}
void jpeg_sink_term(j_compress_ptr info) {
  JpegSink* sink = sink_of(info);
  // The last chunk is usually partly filled: with 60,000 bytes still free, 5,536 are taken. This
  // can also be the call that passes the budget and jumps.
  take_bytes(sink, sink->chunk.size() - info->dest->free_in_buffer);
}
// libjpeg requires that error_exit does not return. The text is formatted into the sink first
// because the library state is destroyed after the jump.
void jpeg_encode_fail(j_common_ptr common) {
  auto* sink = reinterpret_cast<JpegSink*>(common->client_data);
  (*common->err->format_message)(common, sink->message);
  std::longjmp(sink->jump, 1);
}
void jpeg_encode_quiet(j_common_ptr, int) {}

void jpeg_write_all(JpegSink* s, const Image& image, int quality) {
  jpeg_compress_struct& info = s->info;
  jpeg_create_compress(&info);
  // Set only after creation succeeds, so jpeg_attempt does not destroy a struct that was never set
  // up.
  s->created = true;
  info.client_data = s;
  info.dest = &s->manager;
  s->manager.init_destination = jpeg_sink_init;
  s->manager.empty_output_buffer = jpeg_sink_empty;
  s->manager.term_destination = jpeg_sink_term;
  const bool grey = image.channels == 1;
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = grey ? 1 : 3;
  info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so the input layout has to be set before this call, and
  // the quality after it, since the defaults set a quality of their own.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&info, TRUE);
  const bool direct = image.channels == 1 || image.channels == 3;
  if (!direct) s->row.resize(static_cast<std::size_t>(image.width) * 3);
  // jpeg_write_scanlines advances next_scanline, which both ends this loop and selects the source
  // row.
  while (info.next_scanline < info.image_height) {
    const std::uint8_t* in = image.pixels.data() + static_cast<std::size_t>(info.next_scanline) * image.row_bytes();
    JSAMPROW row = const_cast<JSAMPROW>(in);
    if (!direct) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint8_t* p = in + static_cast<std::size_t>(x) * image.channels;
        std::uint8_t* o = s->row.data() + static_cast<std::size_t>(x) * 3;
        if (image.channels == 2) {
          // Grey with alpha becomes RGB by repeating the grey sample; the alpha sample is dropped,
          // not blended, so a picture with transparency should be flattened beforehand.
          o[0] = o[1] = o[2] = p[0];
        } else {
          o[0] = p[0];
          o[1] = p[1];
          o[2] = p[2];
        }
      }
      row = s->row.data();
    }
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
}

Attempt jpeg_attempt(const Image& image, int quality, std::size_t budget, bool count_past_budget) {
  auto sink = std::make_unique<JpegSink>();
  JpegSink* s = sink.get();
  s->budget = budget;
  s->count_past_budget = count_past_budget;
  s->info.err = jpeg_std_error(&s->errors);
  // jpeg_std_error fills the whole table, so the handlers are replaced after it; the default
  // error_exit would end the process.
  s->errors.error_exit = jpeg_encode_fail;
  s->errors.emit_message = jpeg_encode_quiet;
  // Set before creation, so an error raised inside jpeg_create_compress already finds its sink.
  s->info.client_data = s;
  // Zero on the direct pass, non-zero when a callback jumps back. `s` is not changed after this
  // point, so its value still holds after the jump.
  if (setjmp(s->jump) == 0) {
    jpeg_write_all(s, image, quality);
  } else if (!s->stopped_over) {
    s->failed = true;
  }
  if (s->created) jpeg_destroy_compress(&s->info);
  if (s->failed) s->attempt.error = std::string("JPEG не закодирован: ") + s->message;
  return std::move(s->attempt);
}

// ---- PNG ----

struct PngSink {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::size_t budget = kNoBudget;
  bool stopped_over = false;
  bool failed = false;
  std::string message;
  Attempt attempt;
  std::vector<std::uint8_t> row;
};

// libpng hands over its output in pieces of its own size. The check comes before the append, so
// the kept bytes never exceed the budget, and a piece that crosses it ends the attempt with the
// full size unknown.
void png_sink_write(png_structp png, png_bytep data, png_size_t length) {
  auto* s = static_cast<PngSink*>(png_get_io_ptr(png));
  s->attempt.total += length;
  if (s->attempt.total > s->budget) {
    s->attempt.over = true;
    s->attempt.counted = false;
    s->attempt.bytes.clear();
    s->stopped_over = true;
    png_longjmp(png, 1);
  }
  s->attempt.bytes.append(reinterpret_cast<const char*>(data), length);
}
void png_sink_flush(png_structp) {}
void png_encode_fail(png_structp png, png_const_charp message) {
  auto* s = static_cast<PngSink*>(png_get_error_ptr(png));
  // The first message is kept, as it names the cause; libpng must not get control back from here.
  if (s->message.empty()) s->message = message != nullptr ? message : "ошибка libpng";
  png_longjmp(png, 1);
}
void png_encode_quiet(png_structp, png_const_charp) {}

void png_write_all(PngSink* s, const Image& image) {
  png_set_write_fn(s->png, s, png_sink_write, png_sink_flush);
  // RGB stands for three channels and the cases below replace it for one, two or four. Unlike
  // JPEG, alpha is kept.
  int type = PNG_COLOR_TYPE_RGB;
  if (image.channels == 1) type = PNG_COLOR_TYPE_GRAY;
  if (image.channels == 2) type = PNG_COLOR_TYPE_GRAY_ALPHA;
  if (image.channels == 4) type = PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(s->png, s->info, image.width, image.height, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(s->png, s->info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(s->png, const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.row_bytes()));
  }
  png_write_end(s->png, nullptr);
}

Attempt png_attempt(const Image& image, std::size_t budget) {
  auto sink = std::make_unique<PngSink>();
  PngSink* s = sink.get();
  s->budget = budget;
  s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s, png_encode_fail, png_encode_quiet);
  if (s->png == nullptr) {
    s->attempt.error = "PNG не закодирован: libpng не запустился";
    return std::move(s->attempt);
  }
  s->info = png_create_info_struct(s->png);
  s->failed = s->info == nullptr;
  if (!s->failed) {
    if (setjmp(png_jmpbuf(s->png)) == 0) {
      png_write_all(s, image);
    } else if (!s->stopped_over) {
      s->failed = true;
    }
  }
  // Runs after success, failure and a budget stop alike, and accepts the null info pointer of a
  // failed creation.
  png_destroy_write_struct(&s->png, &s->info);
  if (s->failed)
    s->attempt.error = "PNG не закодирован: " + (s->message.empty() ? std::string("ошибка libpng") : s->message);
  return std::move(s->attempt);
}

std::string size_text(const Image& image) {
  return std::to_string(image.width) + "×" + std::to_string(image.height);
}

EncodedImage accepted(Attempt attempt, const char* mime, std::uint32_t width, std::uint32_t height) {
  return EncodedImage{std::move(attempt.bytes), mime, width, height};
}

}  // namespace

std::expected<std::string, base::Failure> encode_jpeg(const Image& image, int quality) {
  // With kNoBudget the attempt cannot go over, so its bytes are the complete file.
  Attempt attempt = jpeg_attempt(image, quality, kNoBudget, true);
  if (!attempt.error.empty()) return std::unexpected(std::move(attempt.error));
  return std::move(attempt.bytes);
}

std::expected<std::string, base::Failure> encode_png(const Image& image) {
  Attempt attempt = png_attempt(image, kNoBudget);
  if (!attempt.error.empty()) return std::unexpected(std::move(attempt.error));
  return std::move(attempt.bytes);
}

std::expected<EncodedImage, base::Failure> encode_for_vision(const Image& image, bool prefer_png, std::size_t budget) {
  if (prefer_png) {
    Attempt png = png_attempt(image, budget);
    // A PNG failure ends the call; only a PNG that is too big moves on to JPEG.
    if (!png.error.empty()) return std::unexpected(std::move(png.error));
    if (!png.over) return accepted(std::move(png), "image/png", image.width, image.height);
    // The encoding stopped at the budget, so its whole size is not known.
    trace_note_line("vision",
                    "PNG больше " + std::to_string(budget) + " байт при " + size_text(image) + " — кодирую JPEG");
  }

  // 90 and 80 stop at the budget; 70 runs to its end, since its size is quoted if it is too big too.
  Attempt tries[3];
  {
    // Each thread writes its own element of `tries` and only reads the image. The jthreads join at
    // the end of this block, so the results are complete before the loop below reads them.
    std::jthread q90([&] { tries[0] = jpeg_attempt(image, 90, budget, false); });
    std::jthread q80([&] { tries[1] = jpeg_attempt(image, 80, budget, false); });
    tries[2] = jpeg_attempt(image, 70, budget, true);
  }
  // Checked in order of quality, not of completion: 90 wins if it fits, even when 80 failed, and
  // an error at 90 is returned even when 80 fitted.
  for (Attempt& attempt : tries) {
    if (!attempt.error.empty()) return std::unexpected(std::move(attempt.error));
    if (!attempt.over) return accepted(std::move(attempt), "image/jpeg", image.width, image.height);
  }

  std::uint64_t last = tries[2].total;
  double s = 1.0;
  for (;;) {
    // The factor accumulates and is applied to the original sides. 1000×600 gives 800×480,
    // 640×384, 512×307, 410×246, 328×197 and 262×157; the next, 210×126, is below 256 and ends the
    // loop.
    s *= 0.8;
    const std::uint32_t w = scaled_side(std::round(s * image.width));
    const std::uint32_t h = scaled_side(std::round(s * image.height));
    if (std::max(w, h) < 256) {
      return std::unexpected("Изображение не ужалось до " + std::to_string(budget / 1024) + " КБ даже при " +
                             std::to_string(w) + "×" + std::to_string(h) + " (" + std::to_string(last / 1024) +
                             " КБ): возьми фрагмент поменьше");
    }
    trace_note_line("vision", "JPEG " + std::to_string(last) + " байт — уменьшаю до " + std::to_string(w) + "×" +
                                  std::to_string(h));
    // Resampled from the original each time, so the blur of earlier steps does not add up.
    const Image smaller = resample_catmull_rom(image, w, h);
    Attempt attempt = jpeg_attempt(smaller, 70, budget, true);
    if (!attempt.error.empty()) return std::unexpected(std::move(attempt.error));
    if (!attempt.over) return accepted(std::move(attempt), "image/jpeg", w, h);
    last = attempt.total;
  }
}

}  // namespace nivora::tools::vision
