// The decoders against files of every format, the size check before allocation, truncated files, and
// the encoders with the byte budget and its order of attempts.
#include <gtest/gtest.h>

#include "tests/vision/image_fixtures.hpp"
#include "tools/vision/decode.hpp"
#include "tools/vision/encode.hpp"

namespace nivora::tools::vision::testing {
namespace {

// Decodes small pictures built in memory and encodes them under byte budgets, checking pixels,
// channel counts, sizes and error texts. The decoding tests go from format detection through the
// size check in the header to the pixel data, with files that are whole, cut, mislabelled or
// damaged. The encoding tests measure real encoder output first and take their budgets from it, so
// they hold no fixed file sizes. They compare bytes with a direct encoder call, which relies on
// equal input giving equal output.
Image rgba_logo() {
  // An opaque red disc on a fully transparent square.
  return painted(64, 64, 4, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
    // The casts come before the subtraction because unsigned coordinates left of or above the
    // centre would wrap round.
    const int dx = static_cast<int>(x) - 32, dy = static_cast<int>(y) - 32;
    // 400 is 20 squared, and the edge is outside: dx 20 with dy 0 gives 400, which is not less.
    const bool inside = dx * dx + dy * dy < 400;
    p[0] = 230;
    p[1] = 20;
    p[2] = 20;
    p[3] = inside ? 255 : 0;
  });
}

TEST(Decode, EveryFormatByItsContent) {
  const Image q = quadrants(40, 30);
  const struct {
    const char* name;
    std::string bytes;
    ImageFormat format;
    std::uint8_t channels;
  } cases[] = {
      {"png rgb", encode_png(q).value(), ImageFormat::png, 3},
      {"png rgba", encode_png(rgba_logo()).value(), ImageFormat::png, 4},
      {"jpeg", encode_jpeg(q, 95).value(), ImageFormat::jpeg, 3},
      {"webp", webp_of(q), ImageFormat::webp, 3},
      {"webp alpha", webp_of(rgba_logo()), ImageFormat::webp, 4},
      {"bmp", bmp_of(q), ImageFormat::bmp, 3},
      {"gif",
       gif_of(
           40, 30, [](int x, int) { return x < 20; }, true),
       ImageFormat::gif, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_format(c.bytes), c.format);
    auto decoded = decode_image(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(decoded->image.channels, c.channels);
    // 1 is the value for a file without an orientation tag.
    EXPECT_EQ(decoded->orientation, 1);
  }
  // Quadrant colours survive the lossless formats exactly and JPEG nearly.
  for (const std::string& bytes : {encode_png(q).value(), bmp_of(q), webp_of(q), encode_jpeg(q, 95).value()}) {
    const Image image = decode_image(bytes)->image;
    ASSERT_EQ(image.width, 40u);
    ASSERT_EQ(image.height, 30u);
    // The tolerance of 6 is for JPEG, whose colours come back slightly changed.
    EXPECT_NEAR(pixel_at(image, 5, 5)[0], 255, 6);
    EXPECT_NEAR(pixel_at(image, 35, 5)[1], 255, 6);
    EXPECT_NEAR(pixel_at(image, 5, 25)[2], 255, 6);
    EXPECT_NEAR(pixel_at(image, 5, 25)[0], 0, 6);
  }
  // The GIF's transparent index stays transparent, the other takes its palette colour.
  const Image gif = decode_image(gif_of(
                                     40, 30, [](int x, int) { return x < 20; }, true))
                        ->image;
  EXPECT_EQ(pixel_at(gif, 5, 5)[0], 255);
  EXPECT_EQ(pixel_at(gif, 5, 5)[1], 128);
  EXPECT_EQ(pixel_at(gif, 5, 5)[3], 255);
  // x = 30 fails the x < 20 test of the pattern, so this pixel has the transparent index.
  EXPECT_EQ(pixel_at(gif, 30, 5)[3], 0);
}

TEST(Decode, TheOrientationTagOfJpegPngAndWebp) {
  const Image q = quadrants(40, 30);
  auto jpeg = decode_image(jpeg_with_orientation(q, 6));
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().text;
  EXPECT_EQ(jpeg->orientation, 6);
  EXPECT_EQ(exif_orientation(exif_tiff(8, true)), 8);
  EXPECT_EQ(exif_orientation(exif_tiff(3)), 3);
  // Tag data that cannot be read is no error: it gives 1, the same as no tag.
  EXPECT_EQ(exif_orientation("II*\0garbage"), 1);
  EXPECT_EQ(exif_orientation(""), 1);
  // A PNG with an eXIf chunk before its pixels.
  std::string png = encode_png(q).value();
  // 8 bytes of signature, then the IHDR chunk of 25: length 4, type 4, data 13 and checksum 4.
  const std::size_t after_header = 8 + 25;
  png.insert(after_header, png_chunk("eXIf", exif_tiff(8)));
  auto tagged = decode_image(png);
  ASSERT_TRUE(tagged.has_value()) << tagged.error().text;
  EXPECT_EQ(tagged->orientation, 8);
}

TEST(Decode, SizesOverTheMemoryLimitAreRefusedFromTheHeader) {
  // The oversized BMP and GIF carry the pixels of this 2×2 picture; only the sizes in their
  // headers are large. 12000×12000 at four bytes a pixel is 576,000,000 bytes, and 100000×100000
  // is 10,000,000,000 pixels, more than 32 bits can count.
  const Image tiny = quadrants(2, 2);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"png 100000×100000", png_claiming(100000, 100000)},
      {"png 12000×12000 rgba", png_claiming(12000, 12000)},
      {"bmp 100000×100000", bmp_of(tiny, 100000, 100000)},
      {"gif 65535×65535", gif_of(
                              2, 2, [](int, int) { return true; }, false, 65535, 65535)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_image(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().over_memory_limit) << decoded.error().text;
  }
  // At the limit exactly the header passes and the broken body is the error.
  auto within = decode_image(png_claiming(100, 100), 100 * 100 * 4);
  ASSERT_FALSE(within.has_value());
  EXPECT_FALSE(within.error().over_memory_limit);
  // The decoded RGB picture takes 30,000 bytes and the limit is 29,999, so one byte too few is
  // already a refusal.
  auto limited = decode_image(encode_png(quadrants(100, 100)).value(), 100 * 100 * 3 - 1);
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(limited.error().over_memory_limit);
}

TEST(Decode, TruncatedAndForeignFilesAreClearErrors) {
  const Image q = quadrants(200, 150);
  // Noise hardly compresses, so pixel data fills most of the file and cutting it in half surely
  // loses some. The header lies in the first half, so the format is still recognised.
  const std::string jpeg = encode_jpeg(noise(200, 150), 90).value();
  const std::string png = encode_png(noise(200, 150)).value();
  const std::string webp = webp_of(noise(200, 150));
  const std::string bmp = bmp_of(q);
  for (const std::string& cut : {jpeg.substr(0, jpeg.size() / 2), png.substr(0, png.size() / 2),
                                 webp.substr(0, webp.size() / 2), bmp.substr(0, bmp.size() / 2)}) {
    auto decoded = decode_image(cut);
    ASSERT_FALSE(decoded.has_value()) << static_cast<int>(sniff_format(cut));
    // A cut file must not be mistaken for one that is too large.
    EXPECT_FALSE(decoded.error().over_memory_limit);
    EXPECT_NE(decoded.error().text.find("обрывается"), std::string::npos) << decoded.error().text;
  }
  auto text = decode_image("just some text");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text, "формат файла не распознан");
  // A JPEG whose frame header is damaged: libjpeg's own reason after the format's name.
  std::string damaged = encode_jpeg(q, 90).value();
  // FF C0 marks a baseline frame; after it come two bytes of length, one of sample precision and
  // then the height.
  const std::size_t frame = damaged.find("\xFF\xC0");
  // find returns npos when the marker is absent, and the writes below would then go outside the
  // string.
  ASSERT_NE(frame, std::string::npos);
  damaged[frame + 4] = 0;  // the header's length
  damaged[frame + 5] = 2;
  auto broken = decode_image(damaged);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text.starts_with("JPEG не разобран: ")) << broken.error().text;
}

TEST(Encode, PngWithinTheBudgetIsSentAsPngOneByteLessGoesToJpeg) {
  // A photo-like picture: a gradient with grain, which PNG keeps at more bytes than JPEG at 90.
  std::uint32_t grain = 5;
  const Image picture = painted(300, 200, 3, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
    // A fixed start value and unsigned arithmetic, which wraps by definition, give the same grain
    // on each run. The top four bits add 0 to 15.
    grain = grain * 1664525u + 1013904223u;
    p[0] = p[1] = p[2] = static_cast<std::uint8_t>((x + y) / 2 + (grain >> 28));
  });
  const std::string png = encode_png(picture).value();
  // The second half needs this: if JPEG at 90 did not fit the smaller budget, the encoder would
  // move on to a lower quality and the bytes would differ.
  ASSERT_LT(encode_jpeg(picture, 90)->size(), png.size() - 1);
  // The budget is inclusive: a PNG of exactly that many bytes is accepted.
  auto exact = encode_for_vision(picture, true, png.size());
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->mime, "image/png");
  EXPECT_EQ(exact->bytes, png);
  auto over = encode_for_vision(picture, true, png.size() - 1);
  ASSERT_TRUE(over.has_value()) << over.error();
  EXPECT_EQ(over->mime, "image/jpeg");
  EXPECT_EQ(over->bytes, encode_jpeg(picture, 90).value());
  // Without the preference a picture goes as JPEG however small.
  EXPECT_EQ(encode_for_vision(quadrants(4, 4), false)->mime, "image/jpeg");
}

TEST(Encode, TheQualitiesComeInOrderThenTheSizes) {
  const Image picture = noise(400, 300);
  const std::size_t q90 = encode_jpeg(picture, 90)->size();
  const std::size_t q80 = encode_jpeg(picture, 80)->size();
  const std::size_t q70 = encode_jpeg(picture, 70)->size();
  // The sizes must fall strictly, since a budget of q90 - 1 admits quality 80 only when q80 is at
  // least one byte smaller.
  ASSERT_GT(q90, q80);
  ASSERT_GT(q80, q70);
  // Each budget picks the first attempt that fits.
  EXPECT_EQ(encode_for_vision(picture, false, q90)->bytes, encode_jpeg(picture, 90).value());
  EXPECT_EQ(encode_for_vision(picture, false, q90 - 1)->bytes, encode_jpeg(picture, 80).value());
  EXPECT_EQ(encode_for_vision(picture, false, q80 - 1)->bytes, encode_jpeg(picture, 70).value());
  // Below q70 the picture shrinks by 0.8 per step: 320×240, then 256×192, always from the full picture.
  auto first_step = encode_for_vision(picture, false, q70 - 1);
  ASSERT_TRUE(first_step.has_value()) << first_step.error();
  EXPECT_EQ(first_step->width, 320u);
  EXPECT_EQ(first_step->height, 240u);
  // Equal bytes show two things at once: the quality stays at 70 once the shrinking starts, and
  // the resampling is the one used here.
  EXPECT_EQ(first_step->bytes, encode_jpeg(resample_catmull_rom(picture, 320, 240), 70).value());
  const std::size_t at_320 = first_step->bytes.size();
  // One byte under the 320×240 result forces exactly one more step: 320 × 0.8 = 256 and 240 × 0.8
  // = 192.
  auto second_step = encode_for_vision(picture, false, at_320 - 1);
  ASSERT_TRUE(second_step.has_value()) << second_step.error();
  EXPECT_EQ(second_step->width, 256u);
  EXPECT_EQ(second_step->height, 192u);
}

TEST(Encode, ABudgetNothingReachesNamesTheSizeThatWasNotTried) {
  const Image picture = noise(400, 300);
  // 256×192 is the last size tried, and its byte count is the one the message gives, in whole KB
  // rounded down.
  const std::string at_256 = encode_jpeg(resample_catmull_rom(picture, 256, 192), 70).value();
  auto refused = encode_for_vision(picture, false, 1024);
  ASSERT_FALSE(refused.has_value());
  // The next step would be 204.8×153.6, rounded to 205×154. The message names that size although
  // no attempt was made at it.
  EXPECT_EQ(refused.error(), "Изображение не ужалось до 1 КБ даже при 205×154 (" +
                                 std::to_string(at_256.size() / 1024) + " КБ): возьми фрагмент поменьше");
}

TEST(Encode, JpegOfEveryLayoutDropsAlpha) {
  // One and two channels are grey without and with alpha, three and four are RGB without and with
  // alpha.
  for (const std::uint8_t channels : {1, 2, 3, 4}) {
    const Image picture = painted(20, 10, channels, [](std::uint32_t, std::uint32_t, std::uint8_t* p) { p[0] = 200; });
    auto jpeg = encode_jpeg(picture, 90);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    const Image back = decode_image(*jpeg)->image;
    // Grey alone stays at one channel, while grey with alpha comes back as three. The int() makes
    // the channel count print as a number and not as a character.
    EXPECT_EQ(back.channels, channels == 1 ? 1 : 3) << int(channels);
  }
}

}  // namespace
}  // namespace nivora::tools::vision::testing
