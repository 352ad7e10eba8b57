// Preparing a photo for the vision request, as look_at_image does it before the request goes out:
// read, decode, turn upright, the pixel ceiling, the byte budget's encodings. Beside it, in the same
// run, GraphicsMagick's `gm convert -resize` from the same file to the same size and quality. Each
// side runs in a child process of its own, so its peak memory is its own; the best of several runs
// counts.
//
//   nivora_vision_bench <photo.jpg> [rounds]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/vision/look_at_image.hpp"

namespace {

using namespace nivora::tools::vision;

struct Measure {
  double seconds = 1e9;
  long peak_kib = 0;
};

// Runs `work` in a forked child; its wall time (as the child reports it through a pipe) and peak RSS.
template <class Work>
Measure in_child(Work work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (::write(pipe_fds[1], &seconds, sizeof seconds) != sizeof seconds) ::_exit(3);
    ::_exit(ok ? 0 : 2);
  }
  ::close(pipe_fds[1]);
  Measure m;
  double seconds = 0;
  const bool got = ::read(pipe_fds[0], &seconds, sizeof seconds) == sizeof seconds;
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a measured run failed (status %d)\n", status);
    std::exit(1);
  }
  m.seconds = seconds;
  m.peak_kib = usage.ru_maxrss;
  return m;
}

Measure best(int rounds, auto work) {
  Measure out;
  (void)in_child(work);  // warm-up: both sides read the file from the page cache
  for (int i = 0; i < rounds; ++i) {
    const Measure m = in_child(work);
    if (m.seconds < out.seconds) out.seconds = m.seconds;
    if (m.peak_kib > out.peak_kib) out.peak_kib = m.peak_kib;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nivora_vision_bench <photo.jpg> [rounds]\n");
    return 2;
  }
  const std::string photo = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  // What the preparation gives, measured once in this process (size, mime, bytes).
  auto source = read_image_file(photo);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().c_str());
    return 1;
  }
  const std::uint64_t decoded_bytes = static_cast<std::uint64_t>(source->image.width) * source->image.height * 3;
  const std::uint32_t source_width = source->image.width, source_height = source->image.height;
  auto prepared = encode_for_vision(fit_pixel_ceiling(std::move(source->image)), source->prefer_png);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().c_str());
    return 1;
  }
  const std::string size = std::to_string(prepared->width) + "x" + std::to_string(prepared->height);

  const Measure ours = best(rounds, [&] {
    auto image = read_image_file(photo);
    if (!image) return false;
    auto encoded = encode_for_vision(fit_pixel_ceiling(std::move(image->image)), image->prefer_png);
    return encoded.has_value() && encoded->bytes.size() <= kVisionByteBudget;
  });
  // GraphicsMagick to the same size at JPEG quality 70 (the budget's last quality), one encoding.
  const std::string out = "/tmp/nivora-vision-bench-gm-" + std::to_string(::getpid()) + ".jpg";
  const Measure gm = best(rounds, [&] {
    const std::string command = "gm convert '" + photo + "' -resize " + size + "! -quality 70 '" + out + "'";
    return std::system(command.c_str()) == 0;
  });
  std::remove(out.c_str());

  std::printf("photo %ux%u (%.0f MB decoded) -> %s %s, %zu bytes\n", source_width, source_height,
              static_cast<double>(decoded_bytes) / 1e6, size.c_str(), prepared->mime.c_str(), prepared->bytes.size());
  std::printf("prepare for vision: %7.1f ms   peak %6.1f MB (%.2fx the decoded picture)\n", ours.seconds * 1000,
              static_cast<double>(ours.peak_kib) / 1024,
              static_cast<double>(ours.peak_kib) * 1024 / static_cast<double>(decoded_bytes));
  std::printf("gm convert -resize: %7.1f ms   peak %6.1f MB (%.2fx the decoded picture)\n", gm.seconds * 1000,
              static_cast<double>(gm.peak_kib) / 1024,
              static_cast<double>(gm.peak_kib) * 1024 / static_cast<double>(decoded_bytes));
  std::printf("ratio (ours / gm): %.2fx (goal <= 1.0x); peak memory under 3x the decoded picture: %s\n",
              ours.seconds / gm.seconds,
              static_cast<double>(ours.peak_kib) * 1024 < 3.0 * static_cast<double>(decoded_bytes) ? "yes" : "no");
  return 0;
}
