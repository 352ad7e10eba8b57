// The in-memory ZIP writer of workbook packages (libdeflate for new entries, raw copies through libzip).
#include "tools/sheets/zip_out.hpp"

#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <thread>

#include "tools/sheets/package.hpp"

namespace nivora::tools::sheets {
namespace {

void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

constexpr std::uint64_t kLimit32 = 0xFFFFFFFFULL;
// Parts from this size on are deflated in slices on several threads.
constexpr std::size_t kSliceFrom = 16u << 20;
constexpr std::size_t kMinSlice = 4u << 20;
constexpr std::size_t kWindow = 32u << 10;

// Bytes [begin, end) of the pieces, fed to `take` as views.
template <typename Take>
void for_range(const Pieces& pieces, std::size_t begin, std::size_t end, Take&& take) {
  std::size_t at = 0;
  for (const auto piece : pieces) {
    const std::size_t piece_end = at + piece.size();
    if (piece_end > begin && at < end) {
      const std::size_t from = std::max(begin, at) - at;
      const std::size_t to = std::min(end, piece_end) - at;
      take(piece.substr(from, to - from));
    }
    at = piece_end;
    if (at >= end) break;
  }
}

// One slice of a deflate stream at level 1: primed with the 32 KB before it, ended on a byte boundary (or as the
// stream's end for the last slice), so that the slices' outputs joined in order are one valid stream.
bool deflate_slice(const Pieces& pieces, std::size_t begin, std::size_t end, bool last, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  bool ok = true;
  if (begin > 0) {
    std::string window;
    window.reserve(kWindow);
    for_range(pieces, begin - std::min(begin, kWindow), begin, [&](std::string_view v) { window.append(v); });
    ok = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(window.size())) == Z_OK;
  }
  out.resize_and_overwrite(deflateBound(&z, end - begin) + 64, [](char*, std::size_t n) { return n; });
  prefer_huge_pages(out.data(), out.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  for_range(pieces, begin, end, [&](std::string_view v) {
    while (ok && !v.empty()) {
      const std::size_t step = std::min<std::size_t>(v.size(), 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(v.data()));
      z.avail_in = static_cast<uInt>(step);
      ok = deflate(&z, Z_NO_FLUSH) == Z_OK && z.avail_in == 0;
      v.remove_prefix(step);
    }
  });
  if (ok) {
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    ok = last ? result == Z_STREAM_END : result == Z_OK && z.avail_out > 0;
  }
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return ok;
}

}  // namespace

void ZipOut::local_header(const Entry& e) {
  put32(out_, 0x04034b50);
  put16(out_, 20);
  put16(out_, 0x0800);  // names in UTF-8
  put16(out_, e.method);
  put16(out_, e.time);
  put16(out_, e.date);
  put32(out_, e.crc);
  put32(out_, static_cast<std::uint32_t>(e.compressed));
  put32(out_, static_cast<std::uint32_t>(e.size));
  put16(out_, static_cast<std::uint32_t>(e.name.size()));
  put16(out_, 0);
  out_ += e.name;
}

std::expected<void, std::string> ZipOut::add(std::string_view name, const Pieces& data) {
  std::size_t total = 0;
  for (const auto piece : data) total += piece.size();
  if (total < kSliceFrom) {
    std::string joined;
    joined.reserve(total);
    for (const auto piece : data) joined.append(piece);
    return add(name, std::string_view(joined));
  }
  if (total >= kLimit32) return std::unexpected(std::string("ZipError: часть больше 4 ГБ"));
  Entry e;
  e.name = std::string(name);
  e.size = total;
  std::uint32_t crc = 0;
  for (const auto piece : data) crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, piece.data(), piece.size()));
  e.crc = crc;
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::size_t slices = std::clamp<std::size_t>(total / kMinSlice, 1, threads);
  const std::size_t slice = (total + slices - 1) / slices;
  std::vector<std::string> packed(slices);
  std::vector<char> ok(slices, 0);
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < slices; ++i)
      workers.emplace_back([&, i] {
        ok[i] = deflate_slice(data, i * slice, std::min(total, (i + 1) * slice), i + 1 == slices, packed[i]) ? 1 : 0;
      });
    ok[0] = deflate_slice(data, 0, std::min(total, slice), slices == 1, packed[0]) ? 1 : 0;
  }
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::unexpected(std::string("ZipError: сжатие не удалось"));
  std::size_t compressed = 0;
  for (const auto& p : packed) compressed += p.size();
  // The archive's largest entry: room for it and the small ones that follow, so the buffer does not regrow.
  out_.reserve(out_.size() + std::min(compressed, total) + compressed / 8 + (1u << 20));
  prepare_for_filling(out_.data() + out_.size(), std::min(compressed, total));
  e.offset = out_.size();
  if (compressed >= total) {
    e.method = 0;
    e.compressed = total;
    local_header(e);
    for (const auto piece : data) out_.append(piece);
  } else {
    e.method = 8;
    e.compressed = compressed;
    local_header(e);
    for (const auto& p : packed) out_.append(p);
  }
  entries_.push_back(std::move(e));
  return {};
}

std::expected<void, std::string> ZipOut::add(std::string_view name, std::string_view data) {
  if (data.size() >= kSliceFrom) return add(name, Pieces{data});
  if (data.size() >= kLimit32) return std::unexpected(std::string("ZipError: часть больше 4 ГБ"));
  Entry e;
  e.name = std::string(name);
  e.size = data.size();
  e.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data.data(), data.size()));
  const int level = data.size() > (4u << 20) ? 1 : 6;
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
  if (!compressor) return std::unexpected(std::string("ZipError: нет памяти для сжатия"));
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), data.size());
  const auto packed = std::make_unique_for_overwrite<char[]>(bound);
  prefer_huge_pages(packed.get(), bound);
  const std::size_t n = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), packed.get(), bound);
  e.offset = out_.size();
  if (n == 0 || n >= data.size()) {
    e.method = 0;
    e.compressed = data.size();
    local_header(e);
    out_.append(data);
  } else {
    e.method = 8;
    e.compressed = n;
    local_header(e);
    out_.append(packed.get(), n);
  }
  entries_.push_back(std::move(e));
  return {};
}

std::expected<void, std::string> ZipOut::copy_raw(zip* source, std::uint64_t index, std::string_view name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(source, index, 0, &st) != 0) return std::unexpected("ZipError: " + std::string(zip_strerror(source)));
  constexpr zip_uint64_t need = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  if ((st.valid & need) != need || st.size >= kLimit32 || st.comp_size >= kLimit32 ||
      (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) ||
      ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE))
    return std::unexpected(std::string("copy"));
  zip_file_t* file = zip_fopen_index(source, index, ZIP_FL_COMPRESSED);
  if (file == nullptr) return std::unexpected("ZipError: " + std::string(zip_strerror(source)));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(file, &zip_fclose);
  Entry e;
  e.name = std::string(name);
  e.method = static_cast<std::uint16_t>(st.comp_method);
  e.crc = st.crc;
  e.size = st.size;
  e.compressed = st.comp_size;
  if ((st.valid & ZIP_STAT_MTIME) != 0) {
    std::tm tm{};
    localtime_r(&st.mtime, &tm);
    if (tm.tm_year >= 80) {
      e.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
      e.date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    }
  }
  e.offset = out_.size();
  local_header(e);
  const std::size_t start = out_.size();
  out_.resize(start + e.compressed);
  std::uint64_t done = 0;
  while (done < e.compressed) {
    const zip_int64_t n = zip_fread(file, out_.data() + start + done, e.compressed - done);
    if (n <= 0) {
      out_.resize(e.offset);
      return std::unexpected("ZipError: " + std::string(zip_file_strerror(file)));
    }
    done += static_cast<std::uint64_t>(n);
  }
  entries_.push_back(std::move(e));
  return {};
}

std::string ZipOut::finish() {
  const std::uint64_t directory = out_.size();
  for (const auto& e : entries_) {
    put32(out_, 0x02014b50);
    put16(out_, 20);
    put16(out_, 20);
    put16(out_, 0x0800);
    put16(out_, e.method);
    put16(out_, e.time);
    put16(out_, e.date);
    put32(out_, e.crc);
    put32(out_, static_cast<std::uint32_t>(e.compressed));
    put32(out_, static_cast<std::uint32_t>(e.size));
    put16(out_, static_cast<std::uint32_t>(e.name.size()));
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, 0);
    put32(out_, 0);
    put32(out_, static_cast<std::uint32_t>(e.offset));
    out_ += e.name;
  }
  const std::uint64_t size = out_.size() - directory;
  put32(out_, 0x06054b50);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, static_cast<std::uint32_t>(entries_.size()));
  put16(out_, static_cast<std::uint32_t>(entries_.size()));
  put32(out_, static_cast<std::uint32_t>(size));
  put32(out_, static_cast<std::uint32_t>(directory));
  put16(out_, 0);
  return std::move(out_);
}

}  // namespace nivora::tools::sheets
