// Pixel work on decoded pictures. The resampler is fixed-point and separable, like the resizers of the
// usual image libraries: 14-bit weights, an 8-bit picture between the two passes, rows split over a
// few threads when the picture is large.
#include "tools/vision/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "tools/trace.hpp"

namespace nivora::tools::vision {

namespace {

// Resizes, turns, crops and flattens pictures of interleaved 8-bit samples with one to four
// channels. A resize is up to two passes, each of which builds a weight table for its axis and
// then fills its output rows; turns and mirrors go through one remapping routine that asks a
// function where each output pixel comes from. Large outputs are split into bands over several
// threads, which share the source and the weights for reading and write separate rows, so no locks
// are needed. The bands are joined before a pass returns, which the second pass relies on.
constexpr int kWeightBits = 14;
// The weights of one output sample add up to this, 16,384. A full white sum is 255 × 16,384 =
// 4,177,920, which leaves ample room in 32 bits for the overshoot from negative weights.
constexpr std::int32_t kWeightOne = 1 << kWeightBits;
constexpr std::int32_t kWeightHalf = 1 << (kWeightBits - 1);

// Below this many output samples one thread does the whole pass: starting threads costs more.
constexpr std::size_t kThreadedSamples = 1u << 20;

// `samples` counts output bytes: 1000×1000 RGB is 3,000,000 and passes the threshold, while
// 500×500 RGB is 750,000 and stays on one thread. hardware_concurrency may return 0, hence the
// floor of 1; the result is at most 8 and no more than the rows.
unsigned worker_count(std::size_t samples, std::size_t rows) {
  if (samples < kThreadedSamples) return 1;
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>({hardware, 8u, std::max<std::size_t>(rows, 1)}));
}

// Runs body(first_row, end_row) over [0, rows) on `workers` threads (the caller's thread included).
template <class Body>
void split_rows(std::size_t rows, unsigned workers, const Body& body) {
  if (workers <= 1 || rows < 2) {
    body(std::size_t{0}, rows);
    return;
  }
  std::vector<std::jthread> threads;
  threads.reserve(workers - 1);
  // Rounded up so that no rows are left over. Ten rows on four workers give 3 per band: the caller
  // takes 0–2 and the threads start at 3, 6 and 9, the last with one row.
  const std::size_t per = (rows + workers - 1) / workers;
  for (unsigned i = 1; i < workers; ++i) {
    const std::size_t first = i * per;
    // Rounding up can use up the rows early: nine rows on eight workers make bands of 2, and the
    // band that would start at 10 is not launched.
    if (first >= rows) break;
    threads.emplace_back([&body, first, end = std::min(rows, first + per)] { body(first, end); });
  }
  // The caller works on the first band, then the jthreads join as `threads` is destroyed. That
  // join keeps the reference to `body` valid for as long as a thread uses it.
  body(std::size_t{0}, std::min(rows, per));
}

// The cubic kernel with a reach of 2: 1 at 0, 0.5625 at 0.5, 0 at 1 and −0.0625 at 1.5. The
// negative part sharpens edges and is why results can leave 0..255. Halfway between two samples
// the four weights add up to 1.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// The taps of one axis: for each output position the first source index and its weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;  // `stride` per output position
  std::uint32_t stride = 0;
};

// `out` must not be zero; resample_catmull_rom raises its sides to at least 1.
Taps make_taps(std::uint32_t in, std::uint32_t out) {
  Taps taps;
  const double scale = static_cast<double>(in) / out;
  // When shrinking, the kernel is widened by the scale so that source pixels between the output
  // positions still count. From 4 to 2 samples the support is 4 and the stride 10; when enlarging,
  // the kernel keeps its own width.
  const double stretch = std::max(scale, 1.0);
  const double support = 2.0 * stretch;
  // The window from floor(center − support) to ceil(center + support) spans less than 2 × support
  // + 2 entries, so it fits in one stride.
  taps.stride = static_cast<std::uint32_t>(std::ceil(support) * 2 + 2);
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(static_cast<std::size_t>(out) * taps.stride, 0);
  std::vector<double> raw(taps.stride);
  for (std::uint32_t o = 0; o < out; ++o) {
    // Pixel centres sit at half positions, which keeps the picture from shifting: halving puts
    // output 0 at source coordinate 1.0, midway between the centres of pixels 0 and 1.
    const double center = (o + 0.5) * scale;
    const auto left = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    // Taps beyond the edge are left out rather than repeated from the border; dividing by `sum`
    // below makes up for their weight.
    const auto right = std::min<std::int64_t>(in, static_cast<std::int64_t>(std::ceil(center + support)));
    std::uint32_t n = 0;
    double sum = 0;
    for (std::int64_t i = left; i < right && n < taps.stride; ++i, ++n) {
      raw[n] = catmull_rom((static_cast<double>(i) + 0.5 - center) / stretch);
      sum += raw[n];
    }
    std::int32_t* w = &taps.weights[static_cast<std::size_t>(o) * taps.stride];
    std::int32_t total = 0;
    std::uint32_t biggest = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      // Rounding each weight can miss the exact total: three equal weights become 5461 each,
      // 16,383 together, and the missing 1 is added to one of them below.
      w[k] = static_cast<std::int32_t>(std::lround(sum != 0 ? raw[k] / sum * kWeightOne : 0));
      total += w[k];
      if (w[k] > w[biggest]) biggest = k;
    }
    // The rounding error goes to the heaviest tap, so a flat area stays exactly flat.
    if (n > 0) w[biggest] += kWeightOne - total;
    taps.first[o] = static_cast<std::uint32_t>(left);
    taps.count[o] = n;
  }
  return taps;
}

inline std::uint8_t clamp_sample(std::int32_t acc) {
  // Adding half before the shift rounds to nearest. Sharp edges can give values such as −9 or 270,
  // which are clamped here instead of wrapping to a wrong shade.
  const std::int32_t v = (acc + kWeightHalf) >> kWeightBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// C is the channel count as a compile-time constant, so the inner loops have a fixed length. Each
// channel gets its own sum, and `p` moves by a whole pixel per tap.
template <int C>
void horizontal_rows(const Image& src, Image& dst, const Taps& taps, std::size_t row_begin, std::size_t row_end) {
  for (std::size_t y = row_begin; y < row_end; ++y) {
    const std::uint8_t* in = src.pixels.data() + y * src.row_bytes();
    std::uint8_t* out = dst.pixels.data() + y * dst.row_bytes();
    for (std::uint32_t x = 0; x < dst.width; ++x) {
      const std::int32_t* w = &taps.weights[static_cast<std::size_t>(x) * taps.stride];
      const std::uint8_t* p = in + static_cast<std::size_t>(taps.first[x]) * C;
      std::int32_t acc[C] = {};
      for (std::uint32_t k = 0; k < taps.count[x]; ++k, p += C) {
        for (int c = 0; c < C; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < C; ++c) out[static_cast<std::size_t>(x) * C + c] = clamp_sample(acc[c]);
    }
  }
}

// Adds whole weighted source rows into one row of sums instead of walking down each column, so
// memory is read in order. Samples of a channel line up between rows, which is why the channel
// count does not matter here. The sums belong to the call, so bands on different threads do not
// share them.
void vertical_rows(const Image& src, Image& dst, const Taps& taps, std::size_t row_begin, std::size_t row_end) {
  const std::size_t n = dst.row_bytes();
  std::vector<std::int32_t> acc(n);
  for (std::size_t y = row_begin; y < row_end; ++y) {
    // The sums are reused from row to row and must start from zero each time.
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* w = &taps.weights[y * taps.stride];
    for (std::uint32_t k = 0; k < taps.count[y]; ++k) {
      const std::uint8_t* row = src.pixels.data() + (static_cast<std::size_t>(taps.first[y]) + k) * src.row_bytes();
      const std::int32_t weight = w[k];
      std::int32_t* a = acc.data();
      for (std::size_t i = 0; i < n; ++i) a[i] += weight * row[i];
    }
    std::uint8_t* out = dst.pixels.data() + y * n;
    for (std::size_t i = 0; i < n; ++i) out[i] = clamp_sample(acc[i]);
  }
}

Image horizontal_pass(const Image& src, std::uint32_t width) {
  Image dst{width, src.height, src.channels, {}};
  dst.pixels.resize(dst.row_bytes() * dst.height);
  const Taps taps = make_taps(src.width, width);
  const unsigned workers = worker_count(dst.pixels.size(), dst.height);
  split_rows(dst.height, workers, [&](std::size_t begin, std::size_t end) {
    // The channel count is picked once per band rather than per pixel. Whatever is not 1, 2 or 3
    // is handled as four channels.
    switch (src.channels) {
      case 1:
        horizontal_rows<1>(src, dst, taps, begin, end);
        break;
      case 2:
        horizontal_rows<2>(src, dst, taps, begin, end);
        break;
      case 3:
        horizontal_rows<3>(src, dst, taps, begin, end);
        break;
      default:
        horizontal_rows<4>(src, dst, taps, begin, end);
        break;
    }
  });
  return dst;
}

Image vertical_pass(const Image& src, std::uint32_t height) {
  Image dst{src.width, height, src.channels, {}};
  dst.pixels.resize(dst.row_bytes() * dst.height);
  const Taps taps = make_taps(src.height, height);
  const unsigned workers = worker_count(dst.pixels.size(), dst.height);
  split_rows(dst.height, workers,
             [&](std::size_t begin, std::size_t end) { vertical_rows(src, dst, taps, begin, end); });
  return dst;
}

// out(x, y) = in(map(x, y)) for an output of `width` × `height`, in tiles so that the turned
// reads stay in the cache.
template <int C, class Map>
void remap_tiles(const Image& src, Image& dst, const Map& map) {
  constexpr std::uint32_t kTile = 64;
  const std::size_t src_row = src.row_bytes();
  const std::size_t dst_row = dst.row_bytes();
  // The unit of splitting is a band of 64 output rows, not a row, so tiles are never shared
  // between threads. A height of 1000 gives 16 bands, the last covering rows 960 to 999.
  split_rows((dst.height + kTile - 1) / kTile, worker_count(dst.pixels.size(), dst.height / kTile + 1),
             [&](std::size_t tile_begin, std::size_t tile_end) {
               for (std::size_t ty = tile_begin; ty < tile_end; ++ty) {
                 const auto y0 = static_cast<std::uint32_t>(ty * kTile);
                 const std::uint32_t y1 = std::min(dst.height, y0 + kTile);
                 for (std::uint32_t x0 = 0; x0 < dst.width; x0 += kTile) {
                   const std::uint32_t x1 = std::min(dst.width, x0 + kTile);
                   for (std::uint32_t y = y0; y < y1; ++y) {
                     std::uint8_t* out = dst.pixels.data() + y * dst_row + static_cast<std::size_t>(x0) * C;
                     for (std::uint32_t x = x0; x < x1; ++x, out += C) {
                       // `map` takes output coordinates and returns source ones; its result is
                       // used without a bounds check, so it must stay inside the source for every
                       // output pixel.
                       const auto [sx, sy] = map(x, y);
                       std::memcpy(out, src.pixels.data() + sy * src_row + static_cast<std::size_t>(sx) * C, C);
                     }
                   }
                 }
               }
             });
}

// `swap_axes` exchanges width and height for the output and has to agree with `map`: the quarter
// turns and diagonal flips need it, the others must not have it.
template <class Map>
Image remap(const Image& src, bool swap_axes, const Map& map) {
  Image dst{swap_axes ? src.height : src.width, swap_axes ? src.width : src.height, src.channels, {}};
  dst.pixels.resize(dst.row_bytes() * dst.height);
  switch (src.channels) {
    case 1:
      remap_tiles<1>(src, dst, map);
      break;
    case 2:
      remap_tiles<2>(src, dst, map);
      break;
    case 3:
      remap_tiles<3>(src, dst, map);
      break;
    default:
      remap_tiles<4>(src, dst, map);
      break;
  }
  return dst;
}

struct Point {
  std::size_t x;
  std::size_t y;
};

}  // namespace

// Applies the EXIF orientation values 2 to 8; 1 and values outside the range leave the picture as
// it is. The lambdas run backwards, from output to source.
Image apply_orientation(Image image, int orientation) {
  if (image.width == 0 || image.height == 0) return image;
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  switch (orientation) {
    case 2:
      return remap(image, false, [w](std::size_t x, std::size_t y) { return Point{w - 1 - x, y}; });
    case 3:
      return remap(image, false, [w, h](std::size_t x, std::size_t y) { return Point{w - 1 - x, h - 1 - y}; });
    case 4:
      return remap(image, false, [h](std::size_t x, std::size_t y) { return Point{x, h - 1 - y}; });
    case 5:
      return remap(image, true, [](std::size_t x, std::size_t y) { return Point{y, x}; });
    case 6:
      // A quarter turn clockwise. For a source of 3×2 the output is 2×3: output (0, 0) reads
      // source (0, 1), the bottom left, and output (1, 0) reads (0, 0), so the top left lands at
      // the top right.
      return remap(image, true, [h](std::size_t x, std::size_t y) { return Point{y, h - 1 - x}; });
    case 7:
      return remap(image, true, [w, h](std::size_t x, std::size_t y) { return Point{w - 1 - y, h - 1 - x}; });
    case 8:
      return remap(image, true, [w](std::size_t x, std::size_t y) { return Point{w - 1 - y, x}; });
    default:
      return image;
  }
}

// The quarter turns reuse the orientation maps: 6 is 90° clockwise, 3 is 180° and 8 is 270°. Other
// angles, 0, 360 and negative ones included, change nothing.
Image rotate_clockwise(Image image, int degrees) {
  switch (degrees) {
    case 90:
      return apply_orientation(std::move(image), 6);
    case 180:
      return apply_orientation(std::move(image), 3);
    case 270:
      return apply_orientation(std::move(image), 8);
    default:
      return image;
  }
}

// The rectangle must lie inside the picture, since rows are copied by offset without a check here.
// With `left` 10 in an RGB picture each copy starts 30 bytes into its row.
Image crop(const Image& image, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height) {
  Image out{width, height, image.channels, {}};
  out.pixels.resize(out.row_bytes() * height);
  const std::size_t offset = static_cast<std::size_t>(left) * image.channels;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(out.pixels.data() + y * out.row_bytes(),
                image.pixels.data() + (static_cast<std::size_t>(top) + y) * image.row_bytes() + offset,
                out.row_bytes());
  }
  return out;
}

Image flatten_on_white(Image image) {
  if (!image.has_alpha()) return image;
  // Both the number of colour samples and the index of alpha, which is the last sample of a pixel.
  const int colour = image.channels - 1;
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::uint8_t* p = image.pixels.data();
  std::uint8_t* out = image.pixels.data();
  // In place: every pixel only gets shorter, so the write never overtakes the read.
  for (std::size_t i = 0; i < count; ++i, p += image.channels) {
    const unsigned a = p[colour];
    // Blends with white, rounded to nearest by the 127: a sample of 100 with alpha 128 gives
    // (12,800 + 32,385 + 127) / 255 = 177. Alpha 0 gives exactly 255 and alpha 255 the sample
    // itself.
    for (int c = 0; c < colour; ++c) *out++ = static_cast<std::uint8_t>((p[c] * a + 255u * (255u - a) + 127u) / 255u);
  }
  // Changed only after the loop, which still steps by the old channel count.
  image.channels = static_cast<std::uint8_t>(colour);
  image.pixels.resize(count * image.channels);
  image.pixels.shrink_to_fit();
  return image;
}

Image resample_catmull_rom(const Image& image, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const bool horizontal = width != image.width;
  const bool vertical = height != image.height;
  if (!horizontal && !vertical) return image;
  if (!vertical) return horizontal_pass(image, width);
  if (!horizontal) return vertical_pass(image, height);
  // The pass that makes the smaller picture in between goes first.
  const std::uint64_t horizontal_first = static_cast<std::uint64_t>(width) * image.height;
  const std::uint64_t vertical_first = static_cast<std::uint64_t>(image.width) * height;
  // Shrinking 4000×1000 to 1000×900 compares 1,000,000 pixels in between with 3,600,000, so the
  // horizontal pass goes first. The products are 64-bit, as 32 bits could overflow.
  if (horizontal_first <= vertical_first) return vertical_pass(horizontal_pass(image, width), height);
  return horizontal_pass(vertical_pass(image, height), width);
}

std::uint32_t scaled_side(double value) {
  if (!(value >= 2.0)) return 1;  // NaN included
  // Converting a double beyond the range of the integer type is undefined, so large values are
  // capped before the cast.
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

Size pixel_ceiling_size(std::uint32_t width, std::uint32_t height) {
  const double pixels = static_cast<double>(width) * height;
  // The area falls with the square of the factor, hence the root: a picture with four times the
  // allowed pixels gets 0.5 on each side.
  double f = pixels > static_cast<double>(kPixelCeiling) ? std::sqrt(static_cast<double>(kPixelCeiling) / pixels) : 1.0;
  const double longer = std::max(width, height);
  // Applied after the pixel limit, so a long narrow picture that passes by area is still reduced
  // until its longer side meets the limit.
  if (longer * f > kSideCeiling) f = f * kSideCeiling / (longer * f);
  // The picture is never enlarged; a factor of 1 returns the sides untouched.
  if (!(f < 1.0)) return {width, height};
  return {scaled_side(std::floor(width * f)), scaled_side(std::floor(height * f))};
}

// A picture within the ceilings is handed back without resampling; otherwise both sides shrink by
// one factor, so the proportions hold up to rounding.
Image fit_pixel_ceiling(Image image) {
  const Size size = pixel_ceiling_size(image.width, image.height);
  if (size == Size{image.width, image.height}) return image;
  trace_note_line("vision", std::to_string(image.width) + "×" + std::to_string(image.height) +
                                " больше потолка — уменьшаю до " + std::to_string(size.width) + "×" +
                                std::to_string(size.height));
  return resample_catmull_rom(image, size.width, size.height);
}

}  // namespace nivora::tools::vision
