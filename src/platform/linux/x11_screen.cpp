// The X11 screen: RandR monitors, the Xft.dpi setting of the resource database, pixels through
// MIT-SHM (GetImage when shared memory is not available, e.g. on a remote display) and the pointer.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "src/platform/linux/xcb_support.hpp"
#include "src/platform/screen.hpp"

namespace nivora::platform {
namespace {

using xcb::Reply;

// Error texts that capture() returns: this one when no X connection can be made, the next when the
// root size or the pixels cannot be read.
constexpr std::string_view kNoDisplay = "Не удалось получить контекст экрана";
constexpr std::string_view kCaptureFailed = "Захват экрана не удался";

// "Xft.dpi:\t144" in the RESOURCE_MANAGER text.
std::optional<double> xft_dpi_of(std::string_view resources) {
  // Walks the text line by line, and the first line that starts with the key decides:
  // "Xft.dpi:\t144" gives 144. A matching line whose value doesn't parse or isn't positive ends
  // the search with nullopt.
  std::size_t start = 0;
  while (start < resources.size()) {
    auto end = resources.find('\n', start);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(start, end - start);
    // For a last line without a newline this steps past the size, which ends the loop.
    start = end + 1;
    if (!line.starts_with("Xft.dpi:")) continue;
    // 8 is the length of "Xft.dpi:". The blanks after it must go too, because from_chars does not
    // skip leading white space.
    line.remove_prefix(8);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    double value = 0;
    // from_chars ignores the locale, so "96.5" parses the same under a locale with a decimal
    // comma. Text after the number is accepted and dropped.
    auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    (void)rest;
    if (error == std::errc() && value > 0) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

// How the server lays out the pixels of an image of the root's depth.
struct PixelLayout {
  // The defaults describe little-endian 32-bit BGRX, the layout that convert() has a fast path
  // for. pixel_layout() overwrites what the server reports differently.
  unsigned bits_per_pixel = 32;
  bool msb_first = false;
  std::uint32_t red_mask = 0xff0000;
  std::uint32_t green_mask = 0xff00;
  std::uint32_t blue_mask = 0xff;
};

// Counts the zero bits below the mask: 0xff00 gives 8. A zero mask gives 0 instead of looping
// forever.
unsigned shift_of(std::uint32_t mask) {
  unsigned shift = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Scales a channel of any width to 0..255. With a 5-bit mask 0xF800 the maximum is 31, so a value
// of 31 becomes 255 and 16 becomes 16 * 255 / 31 = 131. The early return for an empty mask also
// keeps max from being zero in the division.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  const unsigned shift = shift_of(mask);
  const std::uint32_t max = mask >> shift;
  const std::uint32_t value = (pixel & mask) >> shift;
  return static_cast<std::uint8_t>(max == 255 ? value : value * 255 / max);
}

// Copies `rows` rows of a server image into the RGBA buffer at (dx, dy).
void convert(const std::uint8_t* source, std::uint32_t source_stride, const PixelLayout& layout, std::int32_t width,
             std::int32_t rows, std::uint8_t* target, std::int32_t target_width, std::int32_t dx, std::int32_t dy) {
  // True for the usual desktop layout, where each pixel lies in memory as blue, green, red,
  // unused. The loop below then only swaps bytes instead of assembling and masking every pixel.
  const bool common = layout.bits_per_pixel == 32 && !layout.msb_first && layout.red_mask == 0xff0000 &&
                      layout.green_mask == 0xff00 && layout.blue_mask == 0xff;
  for (std::int32_t y = 0; y < rows; ++y) {
    const std::uint8_t* in = source + static_cast<std::size_t>(y) * source_stride;
    // The target has its own row length, so a source narrower than the target lands at column dx
    // and leaves the pixels around it untouched.
    std::uint8_t* out = target + (static_cast<std::size_t>(dy + y) * target_width + dx) * 4;
    if (common) {
      for (std::int32_t x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        // The fourth source byte carries no alpha, so every copied pixel is made opaque.
        out[3] = 255;
      }
      continue;
    }
    const unsigned bytes = layout.bits_per_pixel / 8;
    for (std::int32_t x = 0; x < width; ++x, in += bytes, out += 4) {
      std::uint32_t pixel = 0;
      for (unsigned b = 0; b < bytes; ++b) {
        // Takes the most significant byte first in either byte order. For a 16-bit LSB-first pixel
        // stored as 00 F8, index 1 is read before index 0 and the result is 0xF800.
        const unsigned index = layout.msb_first ? b : bytes - 1 - b;
        pixel = (pixel << 8) | in[index];
      }
      out[0] = channel(pixel, layout.red_mask);
      out[1] = channel(pixel, layout.green_mask);
      out[2] = channel(pixel, layout.blue_mask);
      out[3] = 255;
    }
  }
}

// Each public query takes the mutex, makes sure of the connection and then waits for the server's
// replies. The private helpers expect both to be done already and must not call a public method,
// since the mutex is not recursive. State tied to one connection (the shared segment, the RandR
// answer, the MIT-SHM refusal) is stored with the connection's generation number and counts only
// while that number still matches.
class X11Screen final : public Screen {
 public:
  // Runs while x_ still exists, because members are destroyed after the destructor body;
  // drop_segment() needs the connection to detach the server's side.
  ~X11Screen() override { drop_segment(); }

  std::vector<Monitor> monitors() override {
    std::lock_guard lock(mutex_);
    std::vector<Monitor> result;
    if (!x_.ensure()) return result;
    xcb_connection_t* c = x_.get();
    if (randr_present()) {
      // The last argument 1 asks for active monitors only.
      Reply<xcb_randr_get_monitors_reply_t> reply{
          xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x_.root(), 1), nullptr)};
      if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
          result.push_back(Monitor{it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
        }
      }
    }
    // Without RandR 1.5, or when it lists nothing, the whole root window stands in as a single
    // primary monitor.
    if (result.empty()) {
      auto size = root_size();
      if (size) result.push_back(Monitor{0, 0, size->first, size->second, true});
    }
    // Without a primary output the server treats the first monitor as the primary one.
    if (!result.empty() && std::ranges::none_of(result, [](const Monitor& m) { return m.primary; })) {
      result.front().primary = true;
    }
    return result;
  }

  // Gives nullopt when the display, the property or a valid Xft.dpi line is missing, so the caller
  // has to choose its own default.
  std::optional<double> dpi() override {
    std::lock_guard lock(mutex_);
    if (!x_.ensure()) return std::nullopt;
    auto resources = x_.property(x_.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING);
    if (!resources) return std::nullopt;
    return xft_dpi_of(*resources);
  }

  std::optional<PixelPoint> pointer() override {
    std::lock_guard lock(mutex_);
    if (!x_.ensure()) return std::nullopt;
    xcb_connection_t* c = x_.get();
    Reply<xcb_query_pointer_reply_t> reply{xcb_query_pointer_reply(c, xcb_query_pointer(c, x_.root()), nullptr)};
    // same_screen is 0 when the pointer is on another X screen; the position would then not refer
    // to this root window.
    if (!reply || reply->same_screen == 0) return std::nullopt;
    return PixelPoint{reply->root_x, reply->root_y};
  }

  std::optional<bool> pointer_button_down() override {
    std::lock_guard lock(mutex_);
    if (!x_.ensure()) return std::nullopt;
    xcb_connection_t* c = x_.get();
    Reply<xcb_query_pointer_reply_t> reply{xcb_query_pointer_reply(c, xcb_query_pointer(c, x_.root()), nullptr)};
    if (!reply) return std::nullopt;
    // Only buttons 1 to 3 count. X reports wheel steps as presses of buttons 4 and 5, which must
    // not look like a held button.
    return (reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3)) != 0;
  }

  std::expected<std::vector<std::uint8_t>, std::string> capture(std::int32_t left, std::int32_t top, std::int32_t width,
                                                                std::int32_t height) override {
    // Checked before the casts to size_t below, where a negative size would turn into a huge
    // allocation.
    if (width <= 0 || height <= 0) return std::unexpected(std::string("Пустая область захвата"));
    std::lock_guard lock(mutex_);
    if (!x_.ensure()) return std::unexpected(std::string(kNoDisplay));
    auto root = root_size();
    if (!root) return std::unexpected(std::string(kCaptureFailed));
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    // Starts the whole buffer as opaque black by setting each alpha byte, so areas outside the
    // screen need no further work.
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    // Only the part on the screen can be read; the rest stays black.
    const std::int64_t x0 = std::max<std::int64_t>(left, 0);
    const std::int64_t y0 = std::max<std::int64_t>(top, 0);
    // The sums are made in 64 bits so that left + width cannot overflow. With left = -10 and width
    // = 100 on a wide screen, x0 is 0, x1 is 90, read_width is 90 and dx is 10: ten black columns,
    // then the screen's pixels.
    const std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(left) + width, root->first);
    const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(top) + height, root->second);
    // A region entirely off the screen is not an error; the caller gets the black image.
    if (x1 <= x0 || y1 <= y0) return pixels;
    const auto read_width = static_cast<std::int32_t>(x1 - x0);
    const auto read_height = static_cast<std::int32_t>(y1 - y0);
    const auto dx = static_cast<std::int32_t>(x0 - left);
    const auto dy = static_cast<std::int32_t>(y0 - top);
    const PixelLayout layout = pixel_layout();
    bool done = false;
    if (shm_present()) {
      done = capture_shm(static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0), read_width, read_height, layout,
                         pixels.data(), width, dx, dy);
    }
    // Also reached when MIT-SHM is present but this capture failed. capture_shm() writes to the
    // target only after a successful reply, so the second attempt starts from the untouched black
    // buffer.
    if (!done) {
      done = capture_get_image(static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0), read_width, read_height,
                               layout, pixels.data(), width, dx, dy);
    }
    if (!done) return std::unexpected(std::string(kCaptureFailed));
    return pixels;
  }

 private:
  // RandR answers a client only after it said which version it speaks.
  bool randr_present() {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(x_.get(), &xcb_randr_id);
    if (data == nullptr || data->present == 0) return false;
    // The version is negotiated once per connection. A new connection is a new client to the
    // server and has to ask again.
    if (randr_generation_ != x_.generation()) {
      xcb_connection_t* c = x_.get();
      Reply<xcb_randr_query_version_reply_t> version{
          xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr)};
      randr_generation_ = x_.generation();
      // GetMonitors arrived with RandR 1.5, so an older version or a failed query counts as not
      // present.
      randr_monitors_ = version && (version->major_version > 1 || version->minor_version >= 5);
    }
    return randr_monitors_;
  }

  bool shm_present() {
    // After a segment could not be set up, the rest of this connection goes straight to GetImage
    // instead of repeating the failing steps at each capture. A new connection gets another try.
    if (shm_refused_generation_ == x_.generation()) return false;
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(x_.get(), &xcb_shm_id);
    return data != nullptr && data->present != 0;
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> root_size() {
    xcb_connection_t* c = x_.get();
    Reply<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, xcb_get_geometry(c, x_.root()), nullptr)};
    if (!geometry) return std::nullopt;
    return std::pair<std::int32_t, std::int32_t>{geometry->width, geometry->height};
  }

  PixelLayout pixel_layout() {
    PixelLayout layout;
    const xcb_setup_t* setup = xcb_get_setup(x_.get());
    layout.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    const std::uint8_t depth = x_.screen()->root_depth;
    // Depth and storage size differ: a root of depth 24 is commonly stored in 32 bits per pixel,
    // and only this table tells which.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth == depth) layout.bits_per_pixel = it.data->bits_per_pixel;
    }
    for (auto depths = xcb_screen_allowed_depths_iterator(x_.screen()); depths.rem > 0; xcb_depth_next(&depths)) {
      for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
        // The masks belong to a visual, not to a depth, so the root's own visual is searched for
        // through all depths. The default masks stay if it isn't found.
        if (visuals.data->visual_id != x_.screen()->root_visual) continue;
        layout.red_mask = visuals.data->red_mask;
        layout.green_mask = visuals.data->green_mask;
        layout.blue_mask = visuals.data->blue_mask;
      }
    }
    return layout;
  }

  // One shared segment, kept between captures and grown when a larger one is needed.
  bool ensure_segment(std::size_t size) {
    // A larger segment is reused as it is, since the image is always written from offset 0. One
    // from an earlier connection is not, because its id means nothing to the new one.
    if (segment_ != nullptr && segment_size_ >= size && segment_generation_ == x_.generation()) return true;
    drop_segment();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    // shmat reports failure as (void*)-1, not null. The id must be removed by hand here, or the
    // segment would outlive the process.
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    xcb_connection_t* c = x_.get();
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    // The checked request waits for the server's answer. That finds a server that cannot reach
    // this memory, and it ensures that the server has attached before the id is marked for
    // removal.
    Reply<xcb_generic_error_t> error{xcb_request_check(c, xcb_shm_attach_checked(c, segment, id, 0))};
    // Marked for removal now: the memory goes away with the last user, also if this process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      shmdt(address);
      return false;
    }
    segment_ = address;
    segment_size_ = size;
    segment_id_ = segment;
    segment_generation_ = x_.generation();
    return true;
  }

  void drop_segment() {
    if (segment_ == nullptr) return;
    // The server's side is detached only on the connection that attached it; after a reconnect
    // that id is no longer ours. The local mapping is released in either case.
    if (x_.get() != nullptr && segment_generation_ == x_.generation()) xcb_shm_detach(x_.get(), segment_id_);
    shmdt(segment_);
    segment_ = nullptr;
    segment_size_ = 0;
  }

  bool capture_shm(std::int16_t x, std::int16_t y, std::int32_t width, std::int32_t height, const PixelLayout& layout,
                   std::uint8_t* target, std::int32_t target_width, std::int32_t dx, std::int32_t dy) {
    const std::size_t stride = static_cast<std::size_t>(width) * ((layout.bits_per_pixel + 7) / 8);
    if (!ensure_segment(stride * static_cast<std::size_t>(height))) {
      shm_refused_generation_ = x_.generation();
      return false;
    }
    xcb_connection_t* c = x_.get();
    // The server writes the pixels into the segment itself, and the reply only says that it has
    // finished. Reading segment_ before the reply would show old or partial data.
    Reply<xcb_shm_get_image_reply_t> reply{xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, x_.root(), x, y, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_id_, 0),
        nullptr)};
    if (!reply) return false;
    convert(static_cast<const std::uint8_t*>(segment_), static_cast<std::uint32_t>(stride), layout, width, height,
            target, target_width, dx, dy);
    return true;
  }

  bool capture_get_image(std::int16_t x, std::int16_t y, std::int32_t width, std::int32_t height,
                         const PixelLayout& layout, std::uint8_t* target, std::int32_t target_width, std::int32_t dx,
                         std::int32_t dy) {
    xcb_connection_t* c = x_.get();
    // Strips keep each reply well under the server's request limits.
    const std::int32_t rows_per_strip = std::max<std::int32_t>(1, (4 << 20) / std::max<std::int32_t>(width * 4, 1));
    for (std::int32_t row = 0; row < height; row += rows_per_strip) {
      const std::int32_t rows = std::min(rows_per_strip, height - row);
      Reply<xcb_get_image_reply_t> reply{xcb_get_image_reply(
          c,
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_.root(), x, static_cast<std::int16_t>(y + row),
                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), ~0u),
          nullptr)};
      if (!reply) return false;
      const int length = xcb_get_image_data_length(reply.get());
      if (rows <= 0 || length < rows) return false;
      // The server may pad each row, so the stride is taken from the reply's size. The check after
      // it rejects rows too short for convert() to read.
      const auto stride = static_cast<std::uint32_t>(length / rows);
      if (stride < static_cast<std::uint32_t>(width) * (layout.bits_per_pixel / 8)) return false;
      convert(xcb_get_image_data(reply.get()), stride, layout, width, rows, target, target_width, dx, dy + row);
    }
    return true;
  }

  // Guards all members below; the public methods hold it for their whole run.
  std::mutex mutex_;
  xcb::Connection x_;
  void* segment_ = nullptr;
  std::size_t segment_size_ = 0;
  xcb_shm_seg_t segment_id_ = 0;
  unsigned segment_generation_ = 0;
  // The generation in which setting up a segment failed; shm_present() compares it with the
  // current one.
  unsigned shm_refused_generation_ = 0;
  unsigned randr_generation_ = 0;
  bool randr_monitors_ = false;
};

}  // namespace

std::shared_ptr<Screen> create_x11_screen() {
  return std::make_shared<X11Screen>();
}

}  // namespace nivora::platform
