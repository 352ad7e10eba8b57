// The cancellable download of the Node.js archive: streamed to its file and hashed on the way, never
// held in memory as a whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "src/backend/http_client.hpp"
#include "src/video/digest.hpp"
#include "src/video/video.hpp"
#include "tools/cancel.hpp"

namespace nivora::video {

namespace {

// The destination, opened at the first byte of a 2xx body (or at its end when the body is empty).
struct Sink {
  // Keeps a reference to the path, not a copy, so the path must outlive the sink.
  explicit Sink(const fs::path& where) : destination(where) {}
  // A copy would hold the same descriptor and close it a second time.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  const fs::path& destination;
  // Stays -1 until open succeeds and returns to -1 after close; the other methods test it to know
  // the state.
  int fd = -1;
  // Set whenever open, write or close fails, which is what lets video_download dereference it
  // after a false result.
  std::optional<std::string> write_error;
  std::uint64_t received = 0;
  // The value of received at the last progress call; the difference between the two decides when
  // the next one is due.
  std::uint64_t reported = 0;
  Sha256 digest;

  // Covers the early returns of video_download, where close was never reached.
  ~Sink() {
    if (fd >= 0) ::close(fd);
  }
  bool open() {
    if (fd >= 0) return true;
    // Truncation keeps the tail of a longer old file out of the new one, and O_NOFOLLOW makes the
    // open fail when the last path component is a symbolic link.
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) write_error = std::strerror(errno);
    return fd >= 0;
  }
  bool write(std::string_view chunk) {
    if (!open()) return false;
    // Hashed before the loop, since the loop consumes the chunk.
    digest.add(chunk);
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = std::strerror(errno);
        return false;
      }
      // A write may take only part: of 8192 bytes with 5000 taken, the remaining 3192 go round
      // again.
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool close() {
    if (fd < 0) return true;
    const int result = ::close(fd);
    // Cleared even when closing failed, so the destructor does not close the same number again.
    fd = -1;
    if (result != 0) write_error = std::strerror(errno);
    return result == 0;
  }
};

}  // namespace

std::expected<std::string, base::Failure> video_download(const std::string& url, const fs::path& destination,
                                                         const tools::CancelToken* cancel,
                                                         const ProgressSink& progress) {
  if (tools::is_cancelled(cancel)) return std::unexpected(base::stopped(std::string(kStopped)));
  backend::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(20);
  options.total_timeout = std::chrono::seconds(1200);
  auto client = backend::HttpClient::create(options);
  if (!client) return std::unexpected(client.error());

  Sink sink(destination);
  backend::HttpRequest request;
  request.method = backend::HttpMethod::get;
  request.url = url;
  request.stop = [cancel] { return tools::is_cancelled(cancel); };
  // Works on the local sink and progress by reference, so it may run only while this function is
  // still active.
  request.body_sink = [&](std::uint16_t status, std::optional<std::uint64_t> declared, std::string_view chunk) {
    if (status < 200 || status > 299) return true;  // an error page is read and dropped, never written
    if (!sink.write(chunk)) return false;
    sink.received += chunk.size();
    // Reported about every half a percent, or every megabyte when the length is not known.
    const std::uint64_t step = declared && *declared > 0 ? std::max<std::uint64_t>(*declared / 200, 1) : (1u << 20);
    // The second condition reports the last chunk of a declared length even when it is smaller
    // than a step.
    if (progress && (sink.received - sink.reported >= step || (declared && sink.received == *declared))) {
      sink.reported = sink.received;
      progress(DownloadProgress{sink.received, declared});
    }
    return true;
  };
  auto response = (*client)->send(request);
  // Asked before the response is looked at, so a call that was stopped answers as stopped whatever
  // the transfer returned.
  if (tools::is_cancelled(cancel)) return std::unexpected(base::stopped(std::string(kStopped)));
  if (!response) return std::unexpected("Нет связи с " + url + ": " + response.error().description);
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(url + " ответил " + std::to_string(response->status) + " " +
                           std::string(backend::reason_phrase(response->status)));
  }
  // Comes before body_failure so that a local disk error is reported with its own text rather than
  // as a broken transfer.
  if (sink.write_error) return std::unexpected(*sink.write_error);
  if (response->body_failure) return std::unexpected("Загрузка оборвалась: " + response->body_failure->description);
  // Opening here creates the file for an empty body; closing is checked because some write errors
  // surface only then.
  if (!sink.open() || !sink.close()) return std::unexpected(*sink.write_error);
  return sink.digest.hex();
}

}  // namespace nivora::video
