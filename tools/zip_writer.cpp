// The ZIP writer: each local header with known sizes (an entry is compressed before it is written), then
// its data; the central directory at the end. libdeflate for whole parts, zlib for parts in slices.
#include "tools/zip_writer.hpp"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "base/files.hpp"
#include "base/memory.hpp"

namespace nivora::tools {
namespace {

// Builds a ZIP archive front to back, into a file descriptor or a string. The add methods compress
// a part, or take one already compressed, put out its local header and data while offset_ follows
// the position, and then record it in entries_. finish turns those records into the central
// directory, so it has to come after the last entry. Parts below 16 MiB are compressed whole by
// libdeflate; the rest are cut into slices that zlib deflates on several threads. Only that slice
// work runs in parallel.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// Bit 11 of the general flags tells readers that the entry name is UTF-8.
constexpr std::uint16_t kUtf8Flag = 1u << 11;
constexpr std::uint16_t kMadeByUnix = (3u << 8) | 45;  // Unix, format version 4.5
constexpr std::uint16_t kMadeByPlain = 20;
constexpr std::uint32_t kRegularFileMode = 0100644u;
// Parts from this size on are deflated at the large-part level; from the next, in slices on several threads.
constexpr std::size_t kLargePart = 4u << 20;
constexpr std::size_t kSliceFrom = 16u << 20;
constexpr std::size_t kMinSlice = 4u << 20;
// Deflate refers back at most 32 KiB, so this much preceding text is all a slice can make use of.
constexpr std::size_t kWindow = 32u << 10;

// ZIP fields are little-endian, whatever the host's order: put32 of 0x04034b50 gives the bytes 50
// 4B 03 04.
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

// The limit is tested with >=, because 0xFFFFFFFF in a 32-bit size field is the ZIP64 marker and
// not a size.
std::unexpected<std::string> too_large() {
  return std::unexpected(std::string("ZipError: часть больше 4 ГБ"));
}

// Packs the fields by bits, with seconds in steps of two. 13:45:30 gives 13<<11 | 45<<5 | 15 =
// 0x6DAF, and 15 March 2024 gives 44<<9 | 3<<5 | 15 = 0x586F. tm_mon counts from 0, hence the + 1.
DosStamp stamp_of(const std::tm& tm) {
  if (tm.tm_year < 80) return {};
  return {static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
          static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

// Bytes [begin, end) of the pieces, fed to `take` as views.
template <typename Take>
void for_range(const ZipPieces& pieces, std::size_t begin, std::size_t end, Take&& take) {
  std::size_t at = 0;
  for (const auto piece : pieces) {
    const std::size_t piece_end = at + piece.size();
    // Only pieces overlapping the range are passed on. With two pieces of 5 bytes and the range
    // [3, 7), `take` gets the last 2 bytes of the first and the first 2 of the second.
    if (piece_end > begin && at < end) {
      const std::size_t from = std::max(begin, at) - at;
      const std::size_t to = std::min(end, piece_end) - at;
      take(piece.substr(from, to - from));
    }
    at = piece_end;
    if (at >= end) break;
  }
}

// One slice of a deflate stream: primed with the 32 KB before it, ended on a byte boundary (or as the stream's
// end for the last slice), so that the slices' outputs joined in order are one valid stream.
bool deflate_slice(const ZipPieces& pieces, std::size_t begin, std::size_t end, bool last, int level,
                   std::string& out) {
  z_stream z{};
  // Negative window bits select raw deflate, the form ZIP stores, without zlib's header and
  // checksum.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // Failures are gathered in `ok` and not returned at once, so that deflateEnd below runs on every
  // path after a successful init.
  bool ok = true;
  if (begin > 0) {
    std::string window;
    window.reserve(kWindow);
    // A slice starting at 4194304 is primed with bytes 4161536 to 4194304. Its matches may point
    // into them, and a reader has them already from the slice before.
    for_range(pieces, begin - std::min(begin, kWindow), begin, [&](std::string_view v) { window.append(v); });
    ok = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(window.size())) ==
         Z_OK;
  }
  // Sized without zero-filling, since deflate overwrites it; the unused end is cut off below.
  out.resize_and_overwrite(deflateBound(&z, end - begin) + 64, [](char*, std::size_t n) { return n; });
  base::prefer_huge_pages(out.data(), out.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  for_range(pieces, begin, end, [&](std::string_view v) {
    while (ok && !v.empty()) {
      // avail_in is a 32-bit count, so a long view is fed in steps of at most 1 GiB.
      const std::size_t step = std::min<std::size_t>(v.size(), 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(v.data()));
      z.avail_in = static_cast<uInt>(step);
      // Input left over would mean the output buffer ran full, which counts as a failure because
      // the buffer is not grown.
      ok = deflate(&z, Z_NO_FLUSH) == Z_OK && z.avail_in == 0;
      v.remove_prefix(step);
    }
  });
  if (ok) {
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A sync flush is known to be complete only if output space remains; with avail_out at 0,
    // bytes could still be pending inside zlib. The last slice must report the stream's end
    // instead.
    ok = last ? result == Z_STREAM_END : result == Z_OK && z.avail_out > 0;
  }
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return ok;
}

}  // namespace

DosStamp dos_stamp_utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // Only the year is raised: 1 June 1975 becomes 1 June 1980, whereas dos_stamp_local gives the
  // default stamp for it.
  utc.tm_year = std::max(utc.tm_year, 80);  // DOS dates begin in 1980
  return stamp_of(utc);
}

DosStamp dos_stamp_local(std::time_t moment) {
  std::tm tm{};
  localtime_r(&moment, &tm);
  return stamp_of(tm);
}

ZipWriter::ZipWriter(int fd, ZipFormat format) : fd_(fd), format_(format) {}

ZipWriter::ZipWriter(ZipFormat format) : in_memory_(true), format_(format) {}

ZipWriter::~ZipWriter() {
  // Closes the descriptor if the caller never finished. The result is dropped here, so a caller
  // that needs to know about write errors calls finish itself.
  if (!in_memory_ && !finished_) (void)finish();
}

std::expected<void, std::string> ZipWriter::write(std::string_view bytes) {
  if (in_memory_) {
    memory_.append(bytes);
  } else if (const int error = base::write_all(fd_, bytes); error != 0) {
    return std::unexpected(base::os_error_text({error, std::generic_category()}));
  }
  offset_ += bytes.size();
  return {};
}

void ZipWriter::put_shared_fields(std::string& out, const Entry& e) {
  put16(out, kUtf8Flag);
  put16(out, e.method);
  put16(out, e.stamp.time);
  put16(out, e.stamp.date);
  put32(out, e.crc);
  put32(out, static_cast<std::uint32_t>(e.compressed));
  put32(out, static_cast<std::uint32_t>(e.size));
  put16(out, static_cast<std::uint16_t>(e.name.size()));
}

std::expected<void, std::string> ZipWriter::begin_entry(const Entry& e) {
  if (finished_) return std::unexpected(std::string("ZipError: архив уже закрыт"));
  std::string header;
  put32(header, 0x04034b50);
  put16(header, 20);
  put_shared_fields(header, e);
  put16(header, 0);
  header.append(e.name);
  return write(header);
}

std::expected<void, std::string> ZipWriter::add(std::string_view name, std::string_view data) {
  // Both overloads switch at the same kSliceFrom, so a part is handed over at most once and the
  // two cannot call each other endlessly.
  if (data.size() >= kSliceFrom) return add(name, ZipPieces{data});
  if (data.size() >= kMax32) return too_large();
  Entry e{std::string(name),
          8,
          format_.stamp,
          static_cast<std::uint32_t>(libdeflate_crc32(0, data.data(), data.size())),
          0,
          data.size(),
          offset_};
  // A part of exactly 4 MiB still gets level 6; the large-part level starts one byte above it.
  const int level = data.size() > kLargePart ? format_.large_part_level : 6;
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
  if (!compressor) return std::unexpected(std::string("ZipError: нет памяти для сжатия"));
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), data.size());
  const auto packed = std::make_unique_for_overwrite<char[]>(bound);
  base::prefer_huge_pages(packed.get(), bound);
  const std::size_t n = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), packed.get(), bound);
  if (n == 0 && !format_.store_when_not_smaller) return std::unexpected(std::string("ZipError: сжатие не удалось"));
  // Equal size counts as not smaller. An empty part is therefore stored with 0 bytes when the
  // format allows storing.
  const bool stored = format_.store_when_not_smaller && (n == 0 || n >= data.size());
  e.method = stored ? 0 : 8;
  e.compressed = stored ? data.size() : n;
  if (auto begun = begin_entry(e); !begun) return begun;
  if (auto written = write(stored ? data : std::string_view(packed.get(), n)); !written) return written;
  // Recorded only once header and data are written, so a failed entry gets no line in the central
  // directory.
  entries_.push_back(std::move(e));
  return {};
}

std::expected<void, std::string> ZipWriter::add(std::string_view name, const ZipPieces& data) {
  std::size_t total = 0;
  for (const auto piece : data) total += piece.size();
  if (total < kSliceFrom) {
    std::string joined;
    joined.reserve(total);
    for (const auto piece : data) joined.append(piece);
    return add(name, std::string_view(joined));
  }
  if (total >= kMax32) return too_large();
  Entry e{std::string(name), 8, format_.stamp, 0, 0, total, offset_};
  std::uint32_t crc = 0;
  // The checksum is carried from piece to piece, giving the same value as one pass over the joined
  // bytes.
  for (const auto piece : data) crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, piece.data(), piece.size()));
  e.crc = crc;
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::size_t slices = std::clamp<std::size_t>(total / kMinSlice, 1, threads);
  // Rounded up so that the slices cover the whole part. 16777217 bytes in 4 slices give 4194305
  // each, and the last one, ending at `total`, takes 4194302.
  const std::size_t slice = (total + slices - 1) / slices;
  const int level = format_.large_part_level;
  std::vector<std::string> packed(slices);
  // One char per slice, not vector<bool>, whose packed bits would make the threads write to shared
  // bytes. Both vectors have their full size before the workers start, so their elements stay in
  // place.
  std::vector<char> ok(slices, 0);
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < slices; ++i)
      workers.emplace_back([&, i] {
        ok[i] =
            deflate_slice(data, i * slice, std::min(total, (i + 1) * slice), i + 1 == slices, level, packed[i]) ? 1 : 0;
      });
    // The calling thread does slice 0 itself. The jthreads join at the end of this block, before
    // any result is read.
    ok[0] = deflate_slice(data, 0, std::min(total, slice), slices == 1, level, packed[0]) ? 1 : 0;
  }
  if (std::find(ok.begin(), ok.end(), 0) != ok.end())
    return std::unexpected(std::string("ZipError: сжатие не удалось"));
  std::size_t compressed = 0;
  for (const auto& p : packed) compressed += p.size();
  const bool stored = format_.store_when_not_smaller && compressed >= total;
  if (in_memory_) {
    // The archive's largest entry: room for it and the small ones that follow, so the buffer does not regrow.
    memory_.reserve(memory_.size() + std::min(compressed, total) + compressed / 8 + (1u << 20));
    base::prepare_for_filling(memory_.data() + memory_.size(), std::min(compressed, total));
  }
  e.method = stored ? 0 : 8;
  e.compressed = stored ? total : compressed;
  if (auto begun = begin_entry(e); !begun) return begun;
  if (stored) {
    for (const auto piece : data)
      if (auto written = write(piece); !written) return written;
  } else {
    for (const auto& p : packed)
      if (auto written = write(p); !written) return written;
  }
  entries_.push_back(std::move(e));
  return {};
}

std::expected<void, std::string> ZipWriter::add_compressed(std::string_view name, const ZipCompressedEntry& entry,
                                                           const ZipFill& fill) {
  if (entry.size >= kMax32 || entry.compressed >= kMax32) return too_large();
  // offset_ is read before the header goes out, so it is the local header's position, which the
  // central directory needs.
  Entry e{std::string(name), entry.method, entry.stamp, entry.crc, entry.compressed, entry.size, offset_};
  if (in_memory_) {
    // Filled in place; an entry that cannot be read is taken back whole.
    const std::size_t start = memory_.size();
    if (auto begun = begin_entry(e); !begun) return begun;
    const std::size_t data_at = memory_.size();
    memory_.resize(data_at + entry.compressed);
    if (auto filled = fill(memory_.data() + data_at); !filled) {
      memory_.resize(start);
      // begin_entry has already moved offset_ past the header. In memory it equals the buffer's
      // size, so both go back together.
      offset_ = start;
      return filled;
    }
    // The bytes were filled in without write, so the position is advanced by hand.
    offset_ += entry.compressed;
  } else {
    std::string bytes(entry.compressed, '\0');
    // Filled before the header is written: bytes already sent to a file are not taken back, so a
    // failed read must come first.
    if (auto filled = fill(bytes.data()); !filled) return filled;
    if (auto begun = begin_entry(e); !begun) return begun;
    if (auto written = write(bytes); !written) return written;
  }
  entries_.push_back(std::move(e));
  return {};
}

std::expected<void, std::string> ZipWriter::finish() {
  if (finished_) return {};
  // Set before writing, so a second call, or the destructor, does not write the directory again
  // even after a failure. Such a repeated call returns success; the first result is the one to
  // check.
  finished_ = true;
  const std::uint64_t directory_start = offset_;
  std::string directory;
  for (const auto& e : entries_) {
    // An offset that does not fit is written as 0xFFFFFFFF, with the real one in a 12-byte extra
    // field: 2 for the id, 2 for the length, 8 for the offset.
    const bool far = e.offset >= kMax32;
    put32(directory, 0x02014b50);
    put16(directory, format_.unix_files ? kMadeByUnix : kMadeByPlain);
    put16(directory, far ? 45 : 20);
    put_shared_fields(directory, e);
    put16(directory, far ? 12 : 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // Unix permissions sit in the upper 16 bits of the external attributes: 0100644 becomes
    // 0x81A40000.
    put32(directory, format_.unix_files ? kRegularFileMode << 16 : 0);
    put32(directory, far ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(e.offset));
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
  if (count >= 0xFFFF || directory_start >= kMax32 || directory_size >= kMax32) {
    // The ZIP64 record directly follows the directory, and the locator after it needs this
    // position.
    const std::uint64_t record_at = directory_start + directory_size;
    put32(tail, 0x06064b50);
    // The record's length without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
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
  // Capped values send readers to the ZIP64 record: 70000 entries show as 65535 here and as 70000
  // there.
  put16(tail, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put16(tail, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put32(tail, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_size, kMax32)));
  put32(tail, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_start, kMax32)));
  put16(tail, 0);
  auto ok = write(directory);
  if (ok) ok = write(tail);
  if (!in_memory_ && fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    // A close error is reported only when the writes succeeded; otherwise the earlier error is
    // returned.
    if (::close(fd) != 0 && ok) return std::unexpected(base::os_error_text({errno, std::generic_category()}));
  }
  return ok;
}

// Moves the buffer out without checking finished_; before finish it would lack the central
// directory.
std::string ZipWriter::take() {
  return std::move(memory_);
}

}  // namespace nivora::tools
