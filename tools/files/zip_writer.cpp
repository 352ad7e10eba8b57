// The ZIP writer: local header with known sizes (each file is compressed in memory first), then data.
#include "tools/files/zip_writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>

#include "tools/files/common.hpp"

namespace nivora::tools::files {
namespace {

// Builds a ZIP archive on a file descriptor, strictly front to back. ZipWriter::add compresses one
// file in memory, writes its local header and data, and remembers an Entry; finish turns those
// entries into the central directory, appends the end records and closes the descriptor.
// Everything goes through write, which keeps offset_ equal to the bytes written so far, and the
// directory's offsets depend on that count. The put helpers emit little-endian fields whatever the
// host's byte order.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kUtf8Flag = 1u << 11;
constexpr std::uint16_t kMadeByUnix = (3u << 8) | 45;  // Unix, format version 4.5
// Type bits of a regular file plus rw-r--r--. finish shifts it by 16, because the upper half of
// the external attributes holds the Unix mode.
constexpr std::uint32_t kRegularFileMode = 0100644u;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & kMax32));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

// Packs bit fields: 13:45:30 gives 13<<11 | 45<<5 | 15 = 28079, and 2024-03-05 gives 44<<9 | 3<<5
// | 5 = 22629. Seconds are stored in steps of two. Years before 1980 become 1980, the earliest the
// format can express, while month and day stay.
void dos_time_utc(std::int64_t unix_seconds, std::uint16_t& time, std::uint16_t& date) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  const int year = std::max(utc.tm_year + 1900, 1980);
  time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
  date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
}

ZipWriter::ZipWriter(int fd, std::uint16_t dos_time, std::uint16_t dos_date)
    : fd_(fd), time_(dos_time), date_(dos_date) {}

// The result is dropped here, so a caller that must know whether the archive is complete calls
// finish itself first.
ZipWriter::~ZipWriter() {
  if (fd_ >= 0) (void)finish();
}

std::expected<void, std::string> ZipWriter::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop resumes after what was accepted; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  offset_ += bytes.size();
  return {};
}

std::expected<void, std::string> ZipWriter::add(std::string_view name, std::string_view data) {
  if (fd_ < 0) return std::unexpected(std::string("archive already closed"));
  if (data.size() > kMax32) return std::unexpected(std::string("Large file option has not been set"));
  z_stream z{};
  // Negative window bits select raw deflate without the zlib header and checksum, which is what
  // ZIP method 8 expects.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string("deflate init failed"));
  }
  // The bound covers the worst case, so a single deflate call with Z_FINISH can complete the
  // stream. The buffer is a member, so its capacity is reused by later entries.
  deflated_.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(deflated_.data());
  z.avail_out = static_cast<uInt>(deflated_.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::uint64_t compressed = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("deflate failed"));

  // The checksum covers the uncompressed data, and offset_ is read before the header is written,
  // so it is where this local header starts.
  Entry entry{
      std::string(name),
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))),
      compressed, data.size(), offset_};
  std::string header;
  put32(header, 0x04034b50);
  put16(header, 20);
  put16(header, kUtf8Flag);
  put16(header, 8);
  put16(header, time_);
  put16(header, date_);
  put32(header, entry.crc);
  put32(header, static_cast<std::uint32_t>(std::min<std::uint64_t>(compressed, kMax32)));
  put32(header, static_cast<std::uint32_t>(entry.size));
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header.append(name);
  // Checked before the first write, so an entry refused here leaves the file and offset_
  // untouched.
  if (compressed > kMax32) return std::unexpected(std::string("Large file option has not been set"));
  if (auto ok = write(header); !ok) return ok;
  if (auto ok = write(std::string_view(deflated_.data(), compressed)); !ok) return ok;
  // Recorded only after header and data are both out, so the directory never lists an entry whose
  // write failed.
  entries_.push_back(std::move(entry));
  return {};
}

std::expected<void, std::string> ZipWriter::finish() {
  if (fd_ < 0) return {};
  const std::uint64_t directory_start = offset_;
  std::string directory;
  for (const auto& e : entries_) {
    // 0xFFFFFFFF itself is the marker for "see the ZIP64 field", so an offset of exactly that
    // value needs the extra field too.
    const bool far = e.offset >= kMax32;
    put32(directory, 0x02014b50);
    put16(directory, kMadeByUnix);
    put16(directory, far ? 45 : 20);
    put16(directory, kUtf8Flag);
    put16(directory, 8);
    put16(directory, time_);
    put16(directory, date_);
    put32(directory, e.crc);
    put32(directory, static_cast<std::uint32_t>(e.compressed));
    put32(directory, static_cast<std::uint32_t>(e.size));
    put16(directory, static_cast<std::uint16_t>(e.name.size()));
    // 12 bytes: a 2-byte id, a 2-byte length and the 8-byte offset.
    put16(directory, far ? 12 : 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, kRegularFileMode << 16);
    put32(directory, far ? kMax32 : static_cast<std::uint32_t>(e.offset));
    directory.append(e.name);
    if (far) {  // ZIP64 extra field with the local header's offset
      put16(directory, 1);
      put16(directory, 8);
      put64(directory, e.offset);
    }
  }
  std::string tail;
  const std::uint64_t count = entries_.size();
  const std::uint64_t directory_size = directory.size();
  // The limits are themselves markers: 65534 entries still fit the plain record, 65535 do not. A
  // far entry implies a directory start past the limit as well, so its extra field comes with the
  // ZIP64 record.
  const bool zip64 = count >= 0xFFFF || directory_start >= kMax32 || directory_size >= kMax32;
  if (zip64) {
    const std::uint64_t record_at = directory_start + directory_size;
    put32(tail, 0x06064b50);
    // Size of the record after this field: 2+2+4+4 bytes, then four 8-byte values, 44 in all.
    put64(tail, 44);
    put16(tail, kMadeByUnix);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, count);
    put64(tail, count);
    put64(tail, directory_size);
    put64(tail, directory_start);
    put32(tail, 0x07064b50);
    put32(tail, 0);
    put64(tail, record_at);
    put32(tail, 1);
  }
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  // Capped values equal the markers that send a reader to the ZIP64 record.
  put16(tail, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put16(tail, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put32(tail, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_size, kMax32)));
  put32(tail, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_start, kMax32)));
  put16(tail, 0);
  auto ok = write(directory);
  if (ok) ok = write(tail);
  const int fd = fd_;
  // Cleared before closing, so a later finish or the destructor does nothing and the descriptor is
  // not closed twice. It is closed even when a write failed, and the write's error wins over one
  // from close.
  fd_ = -1;
  if (::close(fd) != 0 && ok) return std::unexpected(errno_text(errno));
  return ok;
}

}  // namespace nivora::tools::files
