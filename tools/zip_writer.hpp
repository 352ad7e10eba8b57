// The one ZIP writer: entries deflated (in slices on several threads for large parts) or, as the format
// chooses, stored when deflating does not shrink them, entries copied with their compressed bytes, repeated names
// allowed, a ZIP64 directory when offsets or counts need it; streamed to a file or built in memory.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools {

// The DOS time and date fields of an entry; 1980-01-01 00:00 by default.
struct DosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0x21;
};
[[nodiscard]] DosStamp dos_stamp_utc(std::int64_t unix_seconds);
// Local time, as archivers stamp files; the default stamp before 1980.
[[nodiscard]] DosStamp dos_stamp_local(std::time_t moment);

// A part's bytes as consecutive pieces, each a view into text that outlives the writing.
using ZipPieces = std::vector<std::string_view>;

struct ZipFormat {
  // The stamp of the entries added with their bytes.
  DosStamp stamp;
  // Entries described as Unix regular files of mode 0644 (archives of the file tools); Office packages
  // leave the origin unset, as Office writes them.
  bool unix_files = true;
  // The deflate level of parts above 4 MiB: workbook packages favour speed (1), archives size (6).
  int large_part_level = 6;
  // Entries that deflating does not shrink are stored (workbook packages); archives deflate every entry.
  bool store_when_not_smaller = false;
};

// An entry whose bytes are already compressed (a copy from another archive).
struct ZipCompressedEntry {
  std::uint16_t method = 8;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  DosStamp stamp;
};
// Writes the compressed bytes (exactly `compressed` of them) at `out`.
using ZipFill = std::function<std::expected<void, std::string>(char* out)>;

class ZipWriter {
 public:
  // An archive streamed to `fd` (an open, empty file); the writer takes it over and closes it in finish().
  explicit ZipWriter(int fd, ZipFormat format = {});
  // An archive built in memory; finish() completes it and take() hands it over.
  explicit ZipWriter(ZipFormat format = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One entry: `name` is UTF-8 with "/" between folders.
  [[nodiscard]] std::expected<void, std::string> add(std::string_view name, std::string_view data);
  [[nodiscard]] std::expected<void, std::string> add(std::string_view name, const ZipPieces& data);
  [[nodiscard]] std::expected<void, std::string> add_compressed(std::string_view name, const ZipCompressedEntry& entry,
                                                                const ZipFill& fill);
  // Writes the central directory (and closes the file of a streamed archive).
  [[nodiscard]] std::expected<void, std::string> finish();
  // The finished archive built in memory.
  [[nodiscard]] std::string take();

 private:
  struct Entry {
    std::string name;
    std::uint16_t method = 8;
    DosStamp stamp;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, size = 0, offset = 0;
  };
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);
  [[nodiscard]] std::expected<void, std::string> begin_entry(const Entry& entry);
  // The fields the local header and the central directory share, flags to the name's length.
  static void put_shared_fields(std::string& out, const Entry& entry);

  int fd_ = -1;
  bool in_memory_ = false;
  bool finished_ = false;
  ZipFormat format_;
  std::uint64_t offset_ = 0;
  std::string memory_;
  std::vector<Entry> entries_;
};

}  // namespace nivora::tools
