// The decoders. libjpeg and libpng report errors by longjmp, so every C++ object whose state changes
// while they run lives on the heap behind a pointer made before setjmp; nothing is constructed or
// destroyed between setjmp and the library calls.
#include "tools/vision/decode.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace nivora::tools::vision {

namespace {

// Shared by every decoder below for input that runs out early, so a cut file reads the same
// whatever its format.
constexpr std::string_view kTruncated = "файл обрывается раньше конца картинки — он недокачан или повреждён";

// Builds an ordinary decode failure. The flag stays false here, while over_limit sets it to true,
// so a caller can tell a picture that is too large from one that cannot be read.
std::unexpected<DecodeFailure> failure(std::string text) {
  return std::unexpected(DecodeFailure{false, std::move(text)});
}

// The size check every decoder makes from its header, before it allocates pixels.
std::optional<DecodeFailure> over_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                        std::uint64_t limit) {
  // Sides are below 2^32 and the bytes per pixel below 16, so the product never overflows 64 bits
  // once the pixel count itself is checked against the limit.
  if (width != 0 && height > limit / width) return DecodeFailure{true, "над пределом памяти декодера"};
  // Dividing the limit avoids multiplying by the pixel size and rounds down: a limit of 100 bytes
  // at 3 bytes per pixel admits 33 pixels. The pixel size must not be zero.
  if (width * height > limit / bytes_per_pixel) return DecodeFailure{true, "над пределом памяти декодера"};
  return std::nullopt;
}

// Reads two bytes with no bounds check, so the caller must have proved that they exist. The bytes
// 34 12 give 0x1234 when little is true and 0x3412 otherwise.
std::uint16_t read_u16(const unsigned char* p, bool little) {
  return little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
// The top byte is widened to unsigned before its shift by 24, because as a promoted int a value of
// 0x80 or more would reach the sign bit. Bounds are the caller's duty here too.
std::uint32_t read_u32(const unsigned char* p, bool little) {
  return little
             ? static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24))
             : static_cast<std::uint32_t>((static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
}

// ---- JPEG ----

struct JpegState {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  // A fixed buffer of the size that format_message expects. It lives in the state, so the text
  // survives the jump out of the library.
  char message[JMSG_LENGTH_MAX] = {};
  // Set by jpeg_note just before it jumps. The landing place in decode_jpeg marks failed as well,
  // so this flag has to be tested first.
  bool truncated = false;
  bool failed = false;
  // Tells decode_jpeg that the decompressor exists and must be destroyed. It stays false if
  // creation itself raised the error.
  bool created = false;
  Decoded decoded;
  // Holds one scanline of four-ink samples. Converting row by row means the whole picture is never
  // stored as CMYK by this code.
  std::vector<std::uint8_t> cmyk_row;
  std::optional<DecodeFailure> refused;
};

// libjpeg requires that error_exit never returns, so this formats the message while its parameters
// are still in the error manager and then jumps to the setjmp in decode_jpeg.
void jpeg_fail(j_common_ptr common) {
  auto* state = reinterpret_cast<JpegState*>(common->client_data);
  (*common->err->format_message)(common, state->message);
  std::longjmp(state->jump, 1);
}

// Warnings are silent, except the end of the data in the middle of the picture: libjpeg would fill
// the rest with grey and call it a success.
void jpeg_note(j_common_ptr common, int level) {
  auto* state = reinterpret_cast<JpegState*>(common->client_data);
  // A negative level marks a warning, and zero or above a trace message. Anything but the early
  // end of data returns quietly and decoding goes on.
  if (level < 0 && common->err->msg_code == JWRN_JPEG_EOF) {
    state->truncated = true;
    std::longjmp(state->jump, 1);
  }
}

// Runs wholly under the setjmp of decode_jpeg. A library error leaves it without a return, so
// every result, a refusal included, is handed over through the state.
void jpeg_read_all(JpegState* s, std::string_view bytes, std::uint64_t limit) {
  jpeg_decompress_struct& info = s->info;
  jpeg_create_decompress(&info);
  s->created = true;
  info.client_data = s;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // This must come before jpeg_read_header, since markers that nobody asked to keep are skipped
  // while the header is read. The limit of 0xFFFF is enough for a whole marker segment.
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
  // The size is known after the header, and the large buffers are made only later, so this is the
  // place to refuse. A four-ink picture is charged 4 bytes per pixel although its result takes 3.
  if (auto refused =
          over_limit(info.image_width, info.image_height, static_cast<std::uint64_t>(info.num_components), limit)) {
    s->refused = std::move(refused);
    return;
  }
  for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
    // APP1 segments also carry other data such as XMP, hence the signature test. The length test
    // comes first and protects both the comparison and the subtraction: a 40-byte segment leaves
    // 34 bytes of TIFF data.
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      s->decoded.orientation =
          exif_orientation(std::string_view(reinterpret_cast<const char*>(m->data) + 6, m->data_length - 6));
      break;
    }
  }
  // libjpeg turns YCCK into CMYK but not into RGB, so both ink layouts come out as CMYK and the
  // row loop below finishes the conversion.
  info.out_color_space = cmyk ? JCS_CMYK : (grey ? JCS_GRAYSCALE : JCS_RGB);
  // Progressive pictures keep every coefficient while they load; they stay within the limit too.
  info.mem->max_memory_to_use = static_cast<long>(limit);
  jpeg_start_decompress(&info);
  Image& image = s->decoded.image;
  image.width = info.output_width;
  image.height = info.output_height;
  // Ink pictures are stored as RGB, so they get 3 channels rather than the 4 that libjpeg
  // delivers. Grey pictures keep 1.
  image.channels = cmyk ? 3 : static_cast<std::uint8_t>(info.output_components);
  image.pixels.resize(image.row_bytes() * image.height);
  if (cmyk) s->cmyk_row.resize(static_cast<std::size_t>(info.output_width) * 4);
  // Adobe's CMYK pictures store the inks inverted (255 is no ink).
  const bool inverted = info.saw_Adobe_marker;
  while (info.output_scanline < info.output_height) {
    // The row number is taken before the read, because jpeg_read_scanlines advances
    // output_scanline.
    const std::size_t y = info.output_scanline;
    JSAMPROW row = cmyk ? s->cmyk_row.data() : image.pixels.data() + y * image.row_bytes();
    // Without this exit a call that delivers no row would leave output_scanline unchanged and the
    // loop would never end.
    if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
    if (cmyk) {
      std::uint8_t* out = image.pixels.data() + y * image.row_bytes();
      for (std::uint32_t x = 0; x < image.width; ++x) {
        unsigned c = s->cmyk_row[x * 4], m = s->cmyk_row[x * 4 + 1], ye = s->cmyk_row[x * 4 + 2],
                 k = s->cmyk_row[x * 4 + 3];
        // Plain inks are flipped to the inverted convention, so that the formula below serves both
        // kinds.
        if (!inverted) {
          c = 255 - c;
          m = 255 - m;
          ye = 255 - ye;
          k = 255 - k;
        }
        // With 255 meaning no ink, each colour is the product of its ink and black, scaled back to
        // a byte. For c = 200 and k = 128 this gives 25600 / 255 = 100.
        out[x * 3] = static_cast<std::uint8_t>(c * k / 255);
        out[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
        out[x * 3 + 2] = static_cast<std::uint8_t>(ye * k / 255);
      }
    }
  }
}

// Sets up the error handlers, runs jpeg_read_all under setjmp, frees the library's memory and only
// then turns the flags in the state into a result.
std::expected<Decoded, DecodeFailure> decode_jpeg(std::string_view bytes, std::uint64_t limit) {
  auto state = std::make_unique<JpegState>();
  JpegState* s = state.get();
  // The handlers and client_data are in place before jpeg_create_decompress, which can already
  // report an error through them.
  s->info.err = jpeg_std_error(&s->errors);
  s->errors.error_exit = jpeg_fail;
  s->errors.emit_message = jpeg_note;
  s->info.client_data = s;
  // setjmp returns 0 on the direct call and 1 after a jump from either handler, so the else branch
  // stands for every library failure.
  if (setjmp(s->jump) == 0) {
    jpeg_read_all(s, bytes, limit);
  } else {
    s->failed = true;
  }
  // Reached on success, refusal and failure alike, so the decompressor is released once on each
  // path. The pixels belong to the state and are not touched.
  if (s->created) jpeg_destroy_decompress(&s->info);
  if (s->refused) return std::unexpected(std::move(*s->refused));
  if (s->truncated) return failure(std::string(kTruncated));
  if (s->failed) return failure(std::string("JPEG не разобран: ") + s->message);
  return std::move(s->decoded);
}

// ---- PNG ----

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view bytes;
  // Never passes the end of bytes, because png_read_memory checks before it advances. The
  // subtraction there relies on this.
  std::size_t offset = 0;
  std::string message;
  bool failed = false;
  Decoded decoded;
  // Pointers into the pixel buffer of decoded. They are valid only while that buffer is not
  // resized, so it gets its final size before they are filled in.
  std::vector<png_bytep> rows;
  std::optional<DecodeFailure> refused;
};

// libpng requires that its error function does not return. The first message recorded is kept, and
// the jump goes to whichever setjmp was armed last, in decode_png or in png_read_tail.
void png_fail(png_structp png, png_const_charp message) {
  auto* s = static_cast<PngState*>(png_get_error_ptr(png));
  if (s->message.empty()) s->message = message != nullptr ? message : "ошибка libpng";
  png_longjmp(png, 1);
}
// Warnings are dropped; without this callback libpng would print them to stderr.
void png_quiet(png_structp, png_const_charp) {}

// libpng expects the full length or no return at all, so a short read jumps out. With 100 bytes,
// an offset of 96 and a request for 8, only 4 remain and the file counts as cut off.
void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  if (s->bytes.size() - s->offset < length) {
    s->message = std::string(kTruncated);
    png_longjmp(png, 1);
  }
  std::memcpy(out, s->bytes.data() + s->offset, length);
  s->offset += length;
}

// Serves both the info read before the pixels and the one read after them. A missing chunk gives
// 1, the upright orientation. The chunk starts directly with the TIFF header, so there is no
// prefix to strip.
int png_orientation(PngState* s, png_infop info) {
  png_uint_32 length = 0;
  png_bytep exif = nullptr;
  if (info != nullptr && png_get_eXIf_1(s->png, info, &length, &exif) != 0 && exif != nullptr) {
    return exif_orientation(std::string_view(reinterpret_cast<const char*>(exif), length));
  }
  return 1;
}

// Reads the header, judges the size, sets the transformations and then decodes into the state. It
// must run under the setjmp of decode_png, since any libpng call here may jump.
void png_read_pixels(PngState* s, std::uint64_t limit) {
  png_structp png = s->png;
  png_infop info = s->info;
  png_set_read_fn(png, s, png_read_memory);
  // The size is judged by the memory check below, not by libpng's default million-pixel sides.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int type = png_get_color_type(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // The channel count is worked out by hand because the size check comes before the
  // transformations are applied. A tRNS chunk becomes an alpha channel, so it adds one channel to
  // grey, palette and RGB pictures.
  int channels = 0;
  switch (type) {
    case PNG_COLOR_TYPE_GRAY:
      channels = transparency ? 2 : 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_PALETTE:
    case PNG_COLOR_TYPE_RGB:
      channels = transparency ? 4 : 3;
      break;
    default:
      channels = 4;
      break;
  }
  // Samples of 16 bits are charged 2 bytes although they are reduced to 8 bits later: 1000 by 1000
  // RGBA pixels count as 8,000,000 bytes and end up as 4,000,000.
  if (auto refused = over_limit(width, height, static_cast<std::uint64_t>(channels) * (depth == 16 ? 2 : 1), limit)) {
    s->refused = std::move(refused);
    return;
  }
  // Expansion turns palettes into RGB, small grey depths into 8 bits and tRNS into alpha. These
  // requests must precede png_read_update_info, which recomputes the channels and row size from
  // them.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  Image& image = s->decoded.image;
  image.width = width;
  image.height = height;
  image.channels = png_get_channels(png, info);
  // The row pointers below are spaced by row_bytes, so a longer libpng row would write into the
  // next one and, at the last row, past the buffer.
  if (png_get_rowbytes(png, info) != image.row_bytes()) {
    s->message = "неожиданная раскладка строк PNG";
    png_longjmp(png, 1);
  }
  image.pixels.resize(image.row_bytes() * height);
  // png_read_image needs all row pointers at once, because the passes of an interlaced picture
  // each return to rows spread over the whole image.
  s->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) s->rows[y] = image.pixels.data() + y * image.row_bytes();
  s->decoded.orientation = png_orientation(s, info);
  png_read_image(png, s->rows.data());
}

// The eXIf chunk may follow the pixels; a broken tail after complete pixels costs only the tag.
void png_read_tail(PngState* s) {
  // A separate info struct collects the chunks after the pixels. It is destroyed below whether the
  // tail was read or broke off.
  png_infop end = png_create_info_struct(s->png);
  if (end == nullptr) return;
  // Arms the jump buffer anew, so an error in the tail lands here and not in decode_png, where it
  // would discard the finished pixels. Since failed stays false, the message it leaves is not
  // reported.
  if (setjmp(png_jmpbuf(s->png)) == 0) {
    png_read_end(s->png, end);
    // An orientation other than 1 found before the pixels wins; the tail can only replace the
    // default.
    if (s->decoded.orientation == 1) s->decoded.orientation = png_orientation(s, end);
  }
  png_destroy_info_struct(s->png, &end);
}

std::expected<Decoded, DecodeFailure> decode_png(std::string_view bytes, std::uint64_t limit) {
  auto state = std::make_unique<PngState>();
  PngState* s = state.get();
  s->bytes = bytes;
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, png_fail, png_quiet);
  if (s->png == nullptr) return failure("libpng не запустился");
  s->info = png_create_info_struct(s->png);
  // A missing info struct skips the decoding but still passes through the cleanup and the failure
  // text below.
  s->failed = s->info == nullptr;
  if (!s->failed) {
    if (setjmp(png_jmpbuf(s->png)) == 0) {
      png_read_pixels(s, limit);
    } else {
      s->failed = true;
    }
  }
  // Only complete pixels make the tail worth reading; after a jump or a refusal the reader is in
  // the middle of the file.
  if (!s->failed && !s->refused) png_read_tail(s);
  // Must run before any of the returns below, as the state holds plain pointers that nothing else
  // frees.
  png_destroy_read_struct(&s->png, &s->info, nullptr);
  if (s->refused) return std::unexpected(std::move(*s->refused));
  if (s->failed) return failure("PNG не разобран: " + (s->message.empty() ? std::string("ошибка libpng") : s->message));
  return std::move(s->decoded);
}

// ---- WebP ----

std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return std::string(kTruncated);
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP: не хватило памяти";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP: неподдерживаемая возможность формата";
    case VP8_STATUS_INVALID_PARAM:
      return "WebP: неверный параметр";
    default:
      return "WebP повреждён (bitstream error)";
  }
}

// Looks for the orientation in the container, apart from decoding. When the demuxer rejects the
// data or there is no EXIF chunk, the answer is 1, so a broken container costs only the tag.
int webp_orientation(std::string_view bytes) {
  WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux == nullptr) return 1;
  int orientation = 1;
  WebPChunkIterator chunk;
  // Chunks are numbered from 1, so this asks for the first one. The iterator is released only
  // after its bytes have been read.
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk) != 0) {
    std::string_view exif(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    // Some files keep the JPEG-style prefix in this chunk and others start with the TIFF header,
    // so it is removed only when present.
    if (exif.starts_with(std::string_view("Exif\0\0", 6))) exif.remove_prefix(6);
    orientation = exif_orientation(exif);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  WebPDemuxDelete(demux);
  return orientation;
}

std::expected<Decoded, DecodeFailure> decode_webp(std::string_view bytes, std::uint64_t limit) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features);
  if (status != VP8_STATUS_OK) return failure(webp_status_text(status));
  // The animation decoder is asked for RGBA below, so an animation needs 4 bytes per pixel even
  // when no alpha is announced.
  const bool alpha = features.has_alpha != 0 || features.has_animation != 0;
  if (auto refused = over_limit(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                                alpha ? 4 : 3, limit)) {
    return std::unexpected(std::move(*refused));
  }
  Decoded decoded;
  Image& image = decoded.image;
  image.width = static_cast<std::uint32_t>(features.width);
  image.height = static_cast<std::uint32_t>(features.height);
  image.channels = alpha ? 4 : 3;
  image.pixels.resize(image.row_bytes() * image.height);
  if (features.has_animation != 0) {
    // The first frame on the animation's canvas.
    WebPData whole{data, bytes.size()};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* animation = WebPAnimDecoderNew(&whole, &options);
    if (animation == nullptr) return failure("анимированный WebP повреждён");
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    const bool got = WebPAnimDecoderGetNext(animation, &frame, &timestamp) != 0 && frame != nullptr;
    // The frame belongs to the animation decoder and dies with it, so the copy has to come before
    // the delete.
    if (got) std::memcpy(image.pixels.data(), frame, image.pixels.size());
    WebPAnimDecoderDelete(animation);
    // Tested after the delete so that the decoder is freed in both cases.
    if (!got) return failure("в анимированном WebP нет ни одного кадра");
  } else {
    const int stride = static_cast<int>(image.row_bytes());
    const std::uint8_t* done =
        alpha ? WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), stride)
              : WebPDecodeRGBInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), stride);
    if (done == nullptr) {
      // WebPGetFeatures reads only the header; the body tells how it failed.
      WebPDecoderConfig config;
      WebPInitDecoderConfig(&config);
      config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
      // Makes the decoder write into the existing pixel buffer, and keeps WebPFreeDecBuffer from
      // freeing memory that the image owns.
      config.output.is_external_memory = 1;
      config.output.u.RGBA.rgba = image.pixels.data();
      config.output.u.RGBA.stride = stride;
      config.output.u.RGBA.size = image.pixels.size();
      const VP8StatusCode why = WebPDecode(data, bytes.size(), &config);
      WebPFreeDecBuffer(&config.output);
      // If the second attempt reports success, the first one still failed, so the answer falls
      // back to a damaged bitstream.
      return failure(webp_status_text(why == VP8_STATUS_OK ? VP8_STATUS_BITSTREAM_ERROR : why));
    }
  }
  decoded.orientation = webp_orientation(bytes);
  return decoded;
}

// ---- GIF ----

struct GifSource {
  std::string_view bytes;
  std::size_t offset = 0;
};

// Returns fewer bytes than asked at the end of the input, which giflib takes as a read error. With
// 10 bytes left, a request for 256 gives 10. A negative length is raised to 0 before it becomes
// unsigned.
int gif_read(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

// Both codes mean that the input ended early, so they share the truncation text.
std::string gif_error_text(int code) {
  if (code == D_GIF_ERR_READ_FAILED || code == D_GIF_ERR_EOF_TOO_SOON) return std::string(kTruncated);
  const char* text = GifErrorString(code);
  return std::string("GIF не разобран: ") + (text != nullptr ? text : "ошибка giflib");
}

// Walks the records up to the first image, paints it on a transparent canvas and returns. Later
// frames are never read.
std::expected<Decoded, DecodeFailure> decode_gif(std::string_view bytes, std::uint64_t limit) {
  GifSource source{bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, gif_read, &error);
  if (gif == nullptr) return failure(gif_error_text(error));
  // Closes the file on each of the many returns below.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> closer(gif, [](GifFileType* g) {
    int ignored = 0;
    DGifCloseFile(g, &ignored);
  });
  // Keeps the value of the latest graphics control block before the image. The initial value is
  // negative, so no palette index can equal it.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return failure(gif_error_text(gif->Error));
    if (record == TERMINATE_RECORD_TYPE) return failure("в GIF нет ни одного кадра");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return failure(gif_error_text(gif->Error));
      // The first byte of a block is its length and the data starts after it. A graphics control
      // block needs 4 data bytes, so a shorter one is ignored.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      // All sub-blocks must be drained until null; otherwise the next record type would be read
      // from the middle of the extension.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return failure(gif_error_text(gif->Error));
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return failure(gif_error_text(gif->Error));
    const GifImageDesc& frame = gif->Image;
    // A palette of the frame's own takes precedence over the one shared by the whole file.
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr) return failure("GIF не разобран: у кадра нет палитры");
    if (frame.Width <= 0 || frame.Height <= 0) return failure("GIF не разобран: кадр пустой");
    // The picture is the logical screen; a screen of no size takes the frame's.
    std::uint32_t width =
        gif->SWidth > 0 ? static_cast<std::uint32_t>(gif->SWidth) : static_cast<std::uint32_t>(frame.Width);
    std::uint32_t height =
        gif->SHeight > 0 ? static_cast<std::uint32_t>(gif->SHeight) : static_cast<std::uint32_t>(frame.Height);
    if (auto refused = over_limit(width, height, 4, limit)) return std::unexpected(std::move(*refused));
    Decoded decoded;
    Image& image = decoded.image;
    image.width = width;
    image.height = height;
    image.channels = 4;
    // Zero bytes are transparent black, which is what remains outside the frame and wherever paint
    // skips a pixel.
    image.pixels.assign(image.row_bytes() * height, 0);
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Clips the frame to the canvas. On a canvas 10 wide, a frame 5 wide at Left = 8 paints
    // columns 8 and 9 and drops the other three.
    const auto paint = [&](int row) {
      const long y = static_cast<long>(frame.Top) + row;
      if (y < 0 || y >= static_cast<long>(height)) return;
      std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * image.row_bytes();
      for (int i = 0; i < frame.Width; ++i) {
        const long x = static_cast<long>(frame.Left) + i;
        if (x < 0 || x >= static_cast<long>(width)) continue;
        const int index = line[static_cast<std::size_t>(i)];
        // Transparent indices and those beyond the palette leave the canvas pixel as it was.
        if (index == transparent || index >= colours->ColorCount) continue;
        const GifColorType& c = colours->Colors[index];
        std::uint8_t* p = out + static_cast<std::size_t>(x) * 4;
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
        p[3] = 255;
      }
    };
    // The line is decoded even when paint will drop it, because the compressed rows can only be
    // read in sequence.
    const auto read_row = [&](int row) -> bool {
      if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return false;
      paint(row);
      return true;
    };
    // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4, then 2,
    // 6, then 1, 3, 5, 7, 9.
    if (frame.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = kStart[pass]; row < frame.Height; row += kStep[pass]) {
          if (!read_row(row)) return failure(gif_error_text(gif->Error));
        }
      }
    } else {
      for (int row = 0; row < frame.Height; ++row) {
        if (!read_row(row)) return failure(gif_error_text(gif->Error));
      }
    }
    return decoded;
  }
}

// ---- BMP ----

struct BmpMasks {
  std::uint32_t mask[4] = {};  // red, green, blue, alpha
};

// The value of `mask` in `pixel` scaled to 0..255.
std::uint8_t masked(std::uint32_t pixel, std::uint32_t mask) {
  // A missing channel reads as full. This test must come first, since the search for the lowest
  // set bit needs a mask that has one.
  if (mask == 0) return 255;
  int shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  const std::uint32_t bits = mask >> shift;
  const std::uint32_t value = (pixel & mask) >> shift;
  std::uint32_t max = bits;
  while ((max & (max + 1)) != 0) max |= max >> 1;  // contiguous masks only matter; others are approximated
  // Adding half of max rounds to the nearest value. For mask 0x7C00 and pixel 0x4000 the value is
  // 16 and max is 31, so (4080 + 15) / 31 gives 132.
  return static_cast<std::uint8_t>(max == 0 ? 0 : (value * 255 + max / 2) / max);
}

std::expected<Decoded, DecodeFailure> decode_bmp(std::string_view bytes, std::uint64_t limit) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  // The file header takes 14 bytes and the smallest picture header 12, so the reads up to offset
  // 26 are covered by this one test.
  if (size < 26) return failure(std::string(kTruncated));
  const std::uint32_t data_offset = read_u32(b + 10, true);
  const std::uint32_t header_size = read_u32(b + 14, true);
  // The sum is made in 64 bits, so a huge header size cannot wrap around and pass. A header of 40
  // bytes or more then also covers the fixed fields read below.
  if (header_size < 12 || 14 + static_cast<std::uint64_t>(header_size) > size) return failure(std::string(kTruncated));
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t colours_used = 0;
  BmpMasks masks;
  // The 12-byte header has 16-bit sides, no compression field and palette entries of 3 bytes
  // instead of 4.
  bool core = header_size == 12;
  if (core) {
    width = read_u16(b + 18, true);
    height = static_cast<std::int16_t>(read_u16(b + 20, true));
    bits = read_u16(b + 24, true);
  } else {
    if (header_size < 40) return failure("BMP не разобран: неизвестный заголовок");
    width = static_cast<std::int32_t>(read_u32(b + 18, true));
    height = static_cast<std::int32_t>(read_u32(b + 22, true));
    bits = read_u16(b + 28, true);
    compression = read_u32(b + 30, true);
    colours_used = read_u32(b + 46, true);
    if (compression == 3 || compression == 6) {
      // The masks follow a bare info header, or sit inside the longer ones.
      const std::size_t at = 14 + 40;
      // The fourth, alpha mask is read for compression 6 or a header long enough to hold it. Four
      // masks from offset 54 need a file of at least 70 bytes.
      const int count = compression == 6 || header_size >= 56 ? 4 : 3;
      if (at + 4 * static_cast<std::size_t>(count) > size) return failure(std::string(kTruncated));
      for (int i = 0; i < count; ++i) masks.mask[i] = read_u32(b + at + 4 * static_cast<std::size_t>(i), true);
    }
  }
  // A negative height means that the rows are stored from the top down. The sign is saved before
  // it is removed, and the 64-bit type lets even the lowest 32-bit value be negated.
  const bool top_down = height < 0;
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0) return failure("BMP не разобран: нулевой или отрицательный размер");
  const bool palette = bits <= 8;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return failure("BMP не разобран: " + std::to_string(bits) + " бит на точку не поддерживается");
  }
  const bool rle = compression == 1 || compression == 2;
  if (compression == 4 || compression == 5) return failure("BMP с вложенным JPEG или PNG не поддерживается");
  // Each run-length scheme is tied to one depth: 1 goes with 8 bits and 2 with 4 bits.
  if (compression > 6 || (rle && !((compression == 1 && bits == 8) || (compression == 2 && bits == 4)))) {
    return failure("BMP не разобран: неизвестное сжатие " + std::to_string(compression));
  }
  // Uncompressed pixels carry no masks, so the usual layouts are filled in: five bits per colour
  // at 16 bits, one byte per colour above that. Alpha stays 0, so the fourth byte of a 32-bit
  // pixel is ignored.
  if (!palette && compression == 0) {
    if (bits == 16) masks = BmpMasks{{0x7C00, 0x03E0, 0x001F, 0}};
    if (bits == 24 || bits == 32) masks = BmpMasks{{0xFF0000, 0xFF00, 0xFF, 0}};
  }
  const bool alpha = !palette && masks.mask[3] != 0;
  if (auto refused =
          over_limit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), alpha ? 4 : 3, limit)) {
    return std::unexpected(std::move(*refused));
  }
  std::vector<std::uint8_t> table;  // RGB triples
  if (palette) {
    // Zero or an impossible count means a full palette. At 4 bits, a count of 10 reads 10 entries,
    // while 0 or 300 reads 16.
    const std::uint32_t entries = colours_used != 0 && colours_used <= (1u << bits) ? colours_used : (1u << bits);
    const std::size_t entry_size = core ? 3 : 4;
    const std::size_t at = 14 + header_size;
    if (at + entries * entry_size > size) return failure(std::string(kTruncated));
    table.resize(static_cast<std::size_t>(1u << bits) * 3, 0);
    for (std::uint32_t i = 0; i < entries; ++i) {
      const unsigned char* e = b + at + i * entry_size;
      // Entries are stored blue, green, red, and the table keeps them as red, green, blue.
      table[i * 3] = e[2];
      table[i * 3 + 1] = e[1];
      table[i * 3 + 2] = e[0];
    }
  }
  // Ensures that at least one data byte exists and that the subtraction for available cannot wrap.
  if (data_offset >= size) return failure(std::string(kTruncated));
  Decoded decoded;
  Image& image = decoded.image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.channels = alpha ? 4 : 3;
  image.pixels.assign(image.row_bytes() * image.height, 0);
  const auto out_row = [&](std::uint64_t file_row) {
    // Bottom-up files start with the lowest row: at a height of 5, file row 0 becomes y = 4. The
    // argument must be below the height, which the loops below check.
    const std::uint64_t y = top_down ? file_row : image.height - 1 - file_row;
    return image.pixels.data() + y * image.row_bytes();
  };
  const auto put_index = [&](std::uint8_t* row, std::uint64_t x, unsigned index) {
    // An index past the palette's end reads as black (the table has room for every index of the depth).
    if (static_cast<std::size_t>(index) * 3 + 3 <= table.size()) std::memcpy(row + x * 3, table.data() + index * 3, 3);
  };
  const unsigned char* data = b + data_offset;
  const std::size_t available = size - data_offset;
  if (rle) {
    // Run-length pictures: pixels not painted stay black.
    std::size_t at = 0;
    std::uint64_t x = 0, row = 0;
    const bool four = compression == 2;
    // Each step reads a pair of bytes: a count above 0 is a run, and a count of 0 makes the second
    // byte a command.
    while (row < image.height) {
      if (at + 2 > available) return failure(std::string(kTruncated));
      const unsigned count = data[at], value = data[at + 1];
      at += 2;
      if (count > 0) {
        for (unsigned i = 0; i < count && x < image.width; ++i, ++x) {
          // At 4 bits the two halves of the value alternate, high half first, so a count of 3 with
          // value 0xAB paints A, B, A.
          put_index(out_row(row), x, four ? ((i & 1) ? (value & 0x0F) : (value >> 4)) : value);
        }
      } else if (value == 0) {
        x = 0;
        ++row;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        if (at + 2 > available) return failure(std::string(kTruncated));
        // Command 2 moves the position without painting. Moving past the last row ends the loop,
        // and moving past the right edge just makes later pixels of the row drop out.
        x += data[at];
        row += data[at + 1];
        at += 2;
      } else {
        // From 3 up the command is a count of literal indices. At 4 bits two share a byte, so 5
        // indices take 3 bytes.
        const std::size_t length = four ? (value + 1) / 2 : value;
        if (at + length > available) return failure(std::string(kTruncated));
        for (unsigned i = 0; i < value && x < image.width; ++i, ++x) {
          const unsigned byte = data[at + (four ? i / 2 : i)];
          if (row < image.height) put_index(out_row(row), x, four ? ((i & 1) ? (byte & 0x0F) : (byte >> 4)) : byte);
        }
        // Literal data is padded to an even length, so those 3 bytes advance by 4. The advance
        // ignores how many pixels were clipped, which keeps the stream aligned.
        at += (length + 1) & ~std::size_t{1};
      }
    }
    return decoded;
  }
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4 gives 16
  // bytes.
  const std::uint64_t stride = (static_cast<std::uint64_t>(bits) * image.width + 31) / 32 * 4;
  // This one test covers every row read in the loop, so the loop itself needs no bounds checks.
  if (stride * image.height > available) return failure(std::string(kTruncated));
  for (std::uint64_t row = 0; row < image.height; ++row) {
    const unsigned char* in = data + row * stride;
    std::uint8_t* out = out_row(row);
    for (std::uint64_t x = 0; x < image.width; ++x) {
      if (palette) {
        const std::uint64_t bit = x * bits;
        const unsigned byte = in[bit / 8];
        // The leftmost pixel sits in the highest bits. At 1 bit per pixel, x = 10 falls in byte 1
        // and is shifted right by 8 - 1 - 2 = 5.
        const unsigned index = bits == 8 ? byte : (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        put_index(out, x, index);
        continue;
      }
      std::uint32_t pixel = 0;
      if (bits == 16) pixel = read_u16(in + x * 2, true);
      if (bits == 24) pixel = static_cast<std::uint32_t>(in[x * 3] | (in[x * 3 + 1] << 8) | (in[x * 3 + 2] << 16));
      if (bits == 32) pixel = read_u32(in + x * 4, true);
      std::uint8_t* p = out + x * image.channels;
      p[0] = masked(pixel, masks.mask[0]);
      p[1] = masked(pixel, masks.mask[1]);
      p[2] = masked(pixel, masks.mask[2]);
      if (alpha) p[3] = masked(pixel, masks.mask[3]);
    }
  }
  return decoded;
}

}  // namespace

// Judges by the leading bytes alone, so a match does not promise that the rest can be decoded.
ImageFormat sniff_format(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return ImageFormat::jpeg;
  }
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageFormat::gif;
  // RIFF also holds other kinds of files, so the type at offset 8 decides. The length test comes
  // first because substr throws when its start lies past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::webp;
  if (bytes.starts_with("BM")) return ImageFormat::bmp;
  return ImageFormat::unknown;
}

// Chooses the decoder by content. The memory limit is passed on unchanged and applied by each
// decoder after it has read its header.
std::expected<Decoded, DecodeFailure> decode_image(std::string_view bytes, std::uint64_t memory_limit) {
  switch (sniff_format(bytes)) {
    case ImageFormat::png:
      return decode_png(bytes, memory_limit);
    case ImageFormat::jpeg:
      return decode_jpeg(bytes, memory_limit);
    case ImageFormat::webp:
      return decode_webp(bytes, memory_limit);
    case ImageFormat::gif:
      return decode_gif(bytes, memory_limit);
    case ImageFormat::bmp:
      return decode_bmp(bytes, memory_limit);
    case ImageFormat::unknown:
      break;
  }
  return failure("формат файла не распознан");
}

// Searches the first TIFF directory for the orientation tag. Anything malformed gives 1, so bad
// metadata never makes a decoder fail.
int exif_orientation(std::string_view tiff) {
  const auto* t = reinterpret_cast<const unsigned char*>(tiff.data());
  const std::size_t size = tiff.size();
  if (size < 8) return 1;
  bool little = false;
  if (t[0] == 'I' && t[1] == 'I') {
    little = true;
  } else if (!(t[0] == 'M' && t[1] == 'M')) {
    return 1;
  }
  if (read_u16(t + 2, little) != 42) return 1;
  const std::uint32_t ifd = read_u32(t + 4, little);
  // The directory needs 2 bytes for its entry count and cannot lie inside the 8-byte header. The
  // earlier size test keeps size - 2 from wrapping.
  if (ifd > size - 2 || ifd < 8) return 1;
  const std::uint32_t entries = read_u16(t + ifd, little);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint64_t at = ifd + 2 + static_cast<std::uint64_t>(i) * 12;
    // The entry count comes from the file, so each 12-byte entry is checked before use. With the
    // directory at 8, entry 1 starts at 22 and needs 34 bytes.
    if (at + 12 > size) return 1;
    if (read_u16(t + at, little) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (read_u16(t + at + 2, little) != 3 || read_u32(t + at + 4, little) != 1) return 1;
    const int value = read_u16(t + at + 8, little);
    // Only 1 to 8 are defined orientations; any other number counts as upright.
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

}  // namespace nivora::tools::vision
