// A streaming ZIP writer: deflate entries with fixed time and mode, repeated names allowed, ZIP64 directory when
// needed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools::files {

class ZipWriter {
 public:
  // Takes over `fd` (an open, empty file); `dos_time`/`dos_date` stamp every entry.
  ZipWriter(int fd, std::uint16_t dos_time, std::uint16_t dos_date);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One entry: `name` is UTF-8 with "/" between folders; `data` is compressed with deflate level 6.
  [[nodiscard]] std::expected<void, std::string> add(std::string_view name, std::string_view data);
  // Writes the central directory and closes the file.
  [[nodiscard]] std::expected<void, std::string> finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  std::expected<void, std::string> write(std::string_view bytes);

  int fd_;
  std::uint16_t time_, date_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  std::string deflated_;
};

// DOS time and date fields of a UTC moment.
void dos_time_utc(std::int64_t unix_seconds, std::uint16_t& time, std::uint16_t& date);

}  // namespace nivora::tools::files
