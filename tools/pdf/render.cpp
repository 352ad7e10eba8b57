// Page rendering with poppler: checks before the document is opened, then each page at its exact pixel size.
#include "tools/pdf/render.hpp"

#include <fcntl.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>

#include "tools/files/common.hpp"
#include "tools/paths.hpp"
#include "tools/pdf/pdf_text.hpp"
#include "tools/pdf/poppler_support.hpp"

namespace nivora::tools::pdf {
namespace {

namespace fs = std::filesystem;

// Draws the requested pages of a PDF file into opaque RGBA buffers. render_pdf_pages checks the
// page list, the file and the unpacked size of the pages before poppler opens the document, and
// checks every page number before the first page is drawn. Each page then gets its pixel size, is
// drawn, converted from poppler's ARGB words, resampled if poppler returned another size, and
// flattened on white. Results keep the requested order, and one failed page fails the whole call.
constexpr unsigned kMinDpi = 72;
constexpr unsigned kMaxDpi = 400;
// A square page at this side takes 8192 × 8192 × 4 bytes, or 256 MiB, for a single RGBA buffer.
constexpr unsigned kMaxSide = 8192;

std::string full_path(std::string_view text) {
  // An empty path stays empty instead of being resolved against the working directory; check_file
  // then reports it as not found.
  if (text.empty()) return std::string(text);
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(std::string(text)), ec);
  if (ec) return std::string(text);
  return path_text(absolute.lexically_normal());
}

bool denied(int error) {
  return error == EACCES || error == EPERM;
}

std::optional<std::string> check_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return "Файл не найден: " + path;
    return "Файл не читается: " + path + " (" + files::errno_text(error) + ")";
  }
  if (S_ISDIR(st.st_mode)) return "Это папка, а не PDF: " + path;
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (denied(error)) return "Нет доступа к файлу: " + path;
    // The file can disappear between stat and open, so the not-found case is tested again.
    if (error == ENOENT || error == ENOTDIR) return "Файл не найден: " + path;
    return "Файл не читается: " + path + " (" + files::errno_text(error) + ")";
  }
  char head[1024];
  std::size_t got = 0;
  // read may return fewer bytes than asked, so it is repeated until the buffer is full or the file
  // ends.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    // A pipe with a writer but no data yet: judge by what has arrived and do not wait.
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return "Файл не читается: " + path + " (" + files::errno_text(error) + ")";
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The marker may stand anywhere in the first 1024 bytes. The view is limited to `got`, since the
  // rest of the buffer is uninitialised.
  if (std::string_view(head, got).find("%PDF-") == std::string_view::npos) {
    return "Это не PDF: " + path + " — в начале файла нет заголовка %PDF";
  }
  return std::nullopt;
}

std::vector<std::uint8_t> rgba_of(const poppler::image& image) {
  const auto width = static_cast<std::size_t>(image.width());
  const auto height = static_cast<std::size_t>(image.height());
  // Rows may be padded, so each is located by the stride and not by width * 4.
  const auto stride = static_cast<std::size_t>(image.bytes_per_row());
  const auto* data = reinterpret_cast<const std::uint8_t*>(image.const_data());
  std::vector<std::uint8_t> out(width * height * 4);
  for (std::size_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    std::uint8_t* to = out.data() + y * width * 4;
    for (std::size_t x = 0; x < width; ++x) {
      // The pixel is one 32-bit word in the machine's byte order, so channels are taken by shifts:
      // 0xFF336699 becomes 33 66 99 FF. This relies on the argb32 format set in render_page.
      const std::uint32_t argb = row[x];
      to[x * 4 + 0] = static_cast<std::uint8_t>(argb >> 16);
      to[x * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
      to[x * 4 + 2] = static_cast<std::uint8_t>(argb);
      to[x * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
    }
  }
  return out;
}

std::expected<RenderedPage, base::Failure> render_page(const poppler::document& document, std::uint32_t n, unsigned dpi,
                                                       unsigned max_side) {
  const std::string failed = "Страница " + std::to_string(n) + " не отрисована: ";
  // A collector per page, so an error text holds only this page's messages.
  PopplerErrors errors;
  // poppler counts pages from 0. The caller has ruled out n = 0, which would wrap here.
  std::unique_ptr<poppler::page> page(document.create_page(static_cast<int>(n - 1)));
  if (!page) return std::unexpected(failed + errors.text("страница не читается"));
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  double width = box.width();
  double height = box.height();
  const auto turn = page->orientation();
  // The box is given before rotation. For a quarter turn the sides are swapped, so 612 × 792 is
  // sized as 792 × 612.
  if (turn == poppler::page::landscape || turn == poppler::page::seascape) std::swap(width, height);
  // Rejects NaN, infinite and zero sizes before they are used as divisors below.
  if (!(std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0)) {
    return std::unexpected("Страница " + std::to_string(n) + " пустая: у неё нулевой размер");
  }
  const PixelSize size = render_pixel_size(width, height, dpi, max_side);
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_paper_color(0xffffffffu);
  // The resolution is worked back from the rounded pixel size, separately for each axis. A width
  // of 595 points at 150 dpi gives 1239.6, rounded to 1240, so the horizontal resolution passed is
  // about 150.05.
  const poppler::image image = renderer.render_page(page.get(), size.width * 72.0 / width, size.height * 72.0 / height,
                                                    0, 0, static_cast<int>(size.width), static_cast<int>(size.height));
  if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) {
    return std::unexpected(failed + errors.text("рисование не удалось"));
  }
  RenderedPage out{n, size.width, size.height, rgba_of(image)};
  const auto got_w = static_cast<std::uint32_t>(image.width());
  const auto got_h = static_cast<std::uint32_t>(image.height());
  // Until this step out.rgba has poppler's dimensions while the struct already states the
  // requested ones.
  if (got_w != size.width || got_h != size.height) {
    out.rgba = resample_bilinear(out.rgba, got_w, got_h, size.width, size.height);
  }
  flatten_on_white(out.rgba);
  return out;
}

}  // namespace

std::string pages_noun(std::uint64_t count) {
  const auto last_two = count % 100;
  const auto last = count % 10;
  // The teens go first, as their last digit would mislead: 11 and 112 take "страниц", while 21
  // takes "страница" and 22 "страницы".
  if (last_two >= 11 && last_two <= 14) return "страниц";
  if (last == 1) return "страница";
  if (last >= 2 && last <= 4) return "страницы";
  return "страниц";
}

PixelSize render_pixel_size(double width_points, double height_points, unsigned dpi, unsigned max_side) {
  const double s = dpi / 72.0;
  const double longer = std::max(width_points, height_points) * s;
  // Shrinks both sides by one factor so the longer fits max_side. A page of 595 × 842 points at
  // 300 dpi would be 3508 pixels high; with max_side 2000 it becomes 1413 × 2000.
  const double f = longer > max_side ? max_side / longer : 1.0;
  const auto side = [&](double points) {
    const double pixels = std::round(points * s * f);
    // At least one pixel, so a very thin page does not round to nothing. The clamp needs max_side
    // of 1 or more, which render_pdf_pages ensures.
    return static_cast<std::uint32_t>(std::clamp(pixels, 1.0, static_cast<double>(max_side)));
  };
  return PixelSize{side(width_points), side(height_points)};
}

void flatten_on_white(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    // Blends each colour over white in integers, with + 127 for rounding. Black at alpha 128 gives
    // (0 + 255 * 127 + 127) / 255 = 127; alpha 0 gives 255 whatever the colour.
    for (std::size_t c = 0; c < 3; ++c)
      rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 255 * (255 - a) + 127) / 255);
    rgba[i + 3] = 255;
  }
}

std::vector<std::uint8_t> resample_bilinear(const std::vector<std::uint8_t>& rgba, std::uint32_t from_w,
                                            std::uint32_t from_h, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  // An empty source gives an all-zero image; going on would wrap from_w - 1 and read outside the
  // buffer.
  if (from_w == 0 || from_h == 0) return out;
  const double sx = static_cast<double>(from_w) / width;
  const double sy = static_cast<double>(from_h) / height;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Maps pixel centres, not corners. Going from 4 rows to 2, row 0 lands at 0.5 and row 1 at
    // 2.5, halfway between source rows 0 and 1, then 2 and 3. The clamp holds the edges inside the
    // source.
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, static_cast<double>(from_h - 1));
    const auto y0 = static_cast<std::uint32_t>(fy);
    // On the last row both neighbours are the same row, so the read stays in bounds.
    const std::uint32_t y1 = std::min(y0 + 1, from_h - 1);
    const double wy = fy - y0;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, static_cast<double>(from_w - 1));
      const auto x0 = static_cast<std::uint32_t>(fx);
      const std::uint32_t x1 = std::min(x0 + 1, from_w - 1);
      const double wx = fx - x0;
      for (int c = 0; c < 4; ++c) {
        const auto at = [&](std::uint32_t px, std::uint32_t py) {
          return static_cast<double>(rgba[(static_cast<std::size_t>(py) * from_w + px) * 4 + c]);
        };
        const double top = at(x0, y0) * (1 - wx) + at(x1, y0) * wx;
        const double bottom = at(x0, y1) * (1 - wx) + at(x1, y1) * wx;
        out[(static_cast<std::size_t>(y) * width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(std::round(top * (1 - wy) + bottom * wy), 0.0, 255.0));
      }
    }
  }
  return out;
}

std::expected<std::vector<RenderedPage>, base::Failure> render_pdf_pages(std::string_view path_arg,
                                                                         const std::vector<std::uint32_t>& pages,
                                                                         unsigned dpi, unsigned max_side) {
  if (pages.empty()) return std::unexpected(std::string("Не выбрано ни одной страницы"));
  if (std::find(pages.begin(), pages.end(), 0u) != pages.end()) {
    return std::unexpected(std::string("Страницы 0 нет: номера страниц начинаются с 1"));
  }
  const std::string path = full_path(path_arg);
  // Run before poppler so that a missing file, a folder, denied access and a file that is no PDF
  // each get their own message.
  if (auto refused = check_file(path)) return std::unexpected(std::move(*refused));
  // Out-of-range values are adjusted without an error: 50 dpi becomes 72, 1000 becomes 400, and a
  // max_side of 0 becomes 1.
  dpi = std::clamp(dpi, kMinDpi, kMaxDpi);
  max_side = std::clamp(max_side, 1u, kMaxSide);

  // poppler holds a page's drawing instructions whole while it draws them.
  if (auto refused = pdf_content_refusal(path, pages)) return std::unexpected("PDF не нарисовать: " + *refused);
  PopplerErrors errors;
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document) {
    const std::string reported = errors.text("формат не распознан");
    // check_file has already opened the file, so this covers access that is refused only when
    // poppler opens it.
    if (reported.find("Permission denied") != std::string::npos) return std::unexpected("Нет доступа к файлу: " + path);
    return std::unexpected("PDF не открылся — файл повреждён или его формат не поддерживается: " + path + " (" +
                           reported + ")");
  }
  if (document->is_locked()) {
    return std::unexpected("PDF защищён паролем на открытие — без пароля страницы не нарисовать: " + path);
  }
  const int count = document->pages();
  // Past this line count is positive, so the cast to unsigned in the comparison below keeps its
  // value.
  if (count <= 0) return std::unexpected("В PDF нет ни одной страницы: " + path);
  // All numbers are checked first, so a wrong one at the end of the list costs no drawing.
  for (const std::uint32_t n : pages) {
    if (n > static_cast<std::uint32_t>(count)) {
      return std::unexpected("Страницы " + std::to_string(n) + " нет: в документе " + std::to_string(count) + " " +
                             pages_noun(static_cast<std::uint64_t>(count)));
    }
  }
  std::vector<RenderedPage> rendered;
  rendered.reserve(pages.size());
  for (const std::uint32_t n : pages) {
    auto page = render_page(*document, n, dpi, max_side);
    // Pages already drawn are dropped with the error; there is no partial result.
    if (!page) return std::unexpected(page.error());
    rendered.push_back(std::move(*page));
  }
  return rendered;
}

}  // namespace nivora::tools::pdf
