// The in-memory ZIP writer of workbook packages (libdeflate for new entries, raw copies through libzip).
#include "tools/sheets/zip_out.hpp"

#include <libdeflate.h>
#include <zip.h>

#include <ctime>
#include <memory>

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

std::expected<void, std::string> ZipOut::add(std::string_view name, std::string_view data) {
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
