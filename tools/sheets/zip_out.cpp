// The copy of an entry of a workbook package with its compressed bytes, through libzip.
#include "tools/sheets/zip_out.hpp"

#include <zip.h>

#include <memory>

namespace nivora::tools::sheets {

std::expected<void, base::Failure> copy_raw(ZipWriter& out, zip* source, std::uint64_t index, std::string_view name) {
  // A classic ZIP header has 32 bits for each size, and the all-ones value there means ZIP64, so
  // 4294967294 bytes pass and 4294967295 are refused.
  constexpr zip_uint64_t kLimit32 = 0xFFFFFFFFULL;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(source, index, 0, &st) != 0)
    return std::unexpected(base::parse_failure("ZipError: " + std::string(zip_strerror(source))));
  // libzip sets a bit in valid for each field it filled in; the fields below mean something only
  // once these four bits are present.
  constexpr zip_uint64_t need = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  if ((st.valid & need) != need || st.size >= kLimit32 || st.comp_size >= kLimit32 ||
      (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) ||
      ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE))
    return std::unexpected(std::string("copy"));
  zip_file_t* file = zip_fopen_index(source, index, ZIP_FL_COMPRESSED);
  if (file == nullptr) return std::unexpected(base::parse_failure("ZipError: " + std::string(zip_strerror(source))));
  // The callback below borrows the raw pointer, so it must run before this function returns and
  // the guard closes the file.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(file, &zip_fclose);
  ZipCompressedEntry entry;
  entry.method = static_cast<std::uint16_t>(st.comp_method);
  entry.crc = st.crc;
  entry.size = st.size;
  entry.compressed = st.comp_size;
  if ((st.valid & ZIP_STAT_MTIME) != 0) entry.stamp = dos_stamp_local(st.mtime);
  return out.add_compressed(name, entry, [&](char* bytes) -> std::expected<void, base::Failure> {
    std::uint64_t done = 0;
    while (done < entry.compressed) {
      // A read may give fewer bytes than asked, hence the loop. Zero is an error too: the data
      // ended before comp_size bytes, and going on would never finish.
      const zip_int64_t n = zip_fread(file, bytes + done, entry.compressed - done);
      if (n <= 0) return std::unexpected(base::parse_failure("ZipError: " + std::string(zip_file_strerror(file))));
      done += static_cast<std::uint64_t>(n);
    }
    return {};
  });
}

}  // namespace nivora::tools::sheets
