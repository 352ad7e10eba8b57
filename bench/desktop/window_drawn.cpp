// Waits until an X window shows a drawn page: the middle of the window holds more than one colour (a
// blank window is one colour, text is many). Prints the CLOCK_MONOTONIC time of that moment in
// milliseconds, so that the caller can set it against its own clock; exits 1 after the time limit.
// usage: window_drawn WINDOW-ID [LIMIT-MS]
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

long long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// True when the middle half of the window is not all one colour.
bool drawn(xcb_connection_t* connection, xcb_window_t window) {
  auto* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
  if (geometry == nullptr) return false;
  const auto width = static_cast<std::uint16_t>(geometry->width / 2);
  const auto height = static_cast<std::uint16_t>(geometry->height / 2);
  const auto x = static_cast<std::int16_t>(geometry->width / 4);
  const auto y = static_cast<std::int16_t>(geometry->height / 4);
  std::free(geometry);
  if (width == 0 || height == 0) return false;
  auto* image = xcb_get_image_reply(
      connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, x, y, width, height, ~0u), nullptr);
  if (image == nullptr) return false;  // not viewable yet
  const std::uint8_t* pixels = xcb_get_image_data(image);
  const int length = xcb_get_image_data_length(image);
  bool varied = false;
  for (int i = 4; i + 4 <= length && !varied; i += 4) varied = std::memcmp(pixels, pixels + i, 3) != 0;
  std::free(image);
  return varied;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_drawn WINDOW-ID [LIMIT-MS]\n");
    return 2;
  }
  const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
  const long long limit = argc > 2 ? std::atoll(argv[2]) : 10'000;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    std::fprintf(stderr, "window_drawn: no X display\n");
    return 2;
  }
  const long long deadline = monotonic_ms() + limit;
  while (monotonic_ms() < deadline) {
    if (drawn(connection, window)) {
      std::printf("%lld\n", monotonic_ms());
      xcb_disconnect(connection);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  xcb_disconnect(connection);
  return 1;
}
