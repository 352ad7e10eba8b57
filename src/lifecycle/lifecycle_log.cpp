// Appending lifecycle records: time stamp, rotation and one whole-line write per record.
#include "src/lifecycle/lifecycle_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "tools/data_folder.hpp"

namespace nivora::lifecycle {

namespace fs = std::filesystem;

namespace {

// Turns lifecycle records into lines of the log file. append_lifecycle_event finds the path and
// passes the record on; append_lifecycle_event_to stamps and serializes it before taking the
// writer mutex, then checks the size, rotates and appends while holding it. The file is opened
// anew for each record, so the first write after a rotation creates the new log.
std::mutex& writer_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Rounds down rather than towards zero, so the fraction stays within 0 to 999 before 1970 too:
  // -1 ms gives second (-1 - 999) / 1000 = -1 and fraction -1 + 1000 = 999.
  const std::time_t seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  const int fraction = static_cast<int>(millis - static_cast<long long>(seconds) * 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = stamp;
  char tail[16];
  std::snprintf(tail, sizeof tail, ".%03d", fraction);
  text += tail;
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  // The sign is taken off before dividing: an offset of -12600 s gives 3 hours and 1800 / 60 = 30
  // minutes, written "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(tail, sizeof tail, "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(magnitude / 3600 % 100),
                static_cast<int>(magnitude % 3600 / 60));
  return text + tail;
}

std::string local_timestamp_now() {
  return local_timestamp(std::chrono::system_clock::now());
}

std::optional<fs::path> lifecycle_log_path() {
  auto logs = tools::data_subdir("logs");
  if (!logs) return std::nullopt;
  return *logs / "lifecycle.jsonl";
}

void append_lifecycle_event(Json record) {
  if (auto path = lifecycle_log_path()) append_lifecycle_event_to(*path, std::move(record));
}

void append_lifecycle_event_to(const fs::path& log, Json record) {
  if (record.is_object() && !record.contains("at")) record["at"] = local_timestamp_now();
  // Records may carry text from outside; an invalid byte is replaced rather than losing the record.
  std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(writer_mutex());
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  // A missing log sets `ec` and skips the rotation, and a file of exactly 8388608 bytes is not
  // rotated yet. One older generation is kept.
  if (!ec && size > kLifecycleRotateAbove) {
    fs::path old = log;
    old += ".old";
    fs::remove(old, ec);
    fs::rename(log, old, ec);
  }
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, tools::kPrivateFileMode);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    // A write interrupted by a signal is tried again, and a short one goes on from the first
    // unwritten byte.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace nivora::lifecycle
