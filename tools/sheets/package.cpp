// ZIP package parts through libzip, with every read held to a byte limit.
#include "tools/sheets/package.hpp"

#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "base/memory.hpp"
#include "base/text.hpp"
#include "tools/files/common.hpp"

namespace nivora::tools::sheets {
namespace {

// Opens a ZIP package, looks parts up by name and hands out their inflated bytes, whole or in
// chunks, under a byte limit. ZipPackage::open keeps the entry names in directory order, so a
// position in names_ doubles as the libzip index in later calls. A whole read inflates a plain
// deflated entry in one go when its stated sizes are believable, and otherwise drains the chunked
// source made by stream. That source shares ownership of the archive, so it may outlive the
// package object. read_relationships parses such a source and turns internal targets into names
// that find accepts.
base::Failure too_large(std::string_view name) {
  return base::too_large("ZipError: часть " + std::string(name) + " распаковывается в слишком большой объём");
}

// Shared by both inflating paths for data that ends early, does not decode, or decodes to a size
// or CRC other than the directory's.
base::Failure corrupt(std::string_view name) {
  return base::parse_failure("ZipError: часть " + std::string(name) +
                             " повреждена: её содержимое не сходится с контрольной суммой");
}

// libzip's own texts are English and tell a user nothing: its errors are said here in Russian, with the kind
// the engine reads (`part` is empty where the package as a whole failed). A system error keeps its errno's kind.
base::Failure zip_failure(const zip_error_t* error, std::string_view part) {
  auto* e = const_cast<zip_error_t*>(error);  // libzip's getters take a non-const pointer and only read
  const int code = zip_error_code_zip(e);
  // The part, or the whole book, as the subject of the sentence and as its object.
  const std::string subject = part.empty() ? std::string("книга") : "часть " + std::string(part);
  const std::string object = part.empty() ? std::string("книгу") : "часть " + std::string(part);
  // The system error is tested before the switch: codes such as ZIP_ER_OPEN and ZIP_ER_READ also
  // appear below, and there the errno and its text would be lost.
  if (zip_error_system_type(e) == ZIP_ET_SYS && zip_error_code_system(e) != 0) {
    const int system = zip_error_code_system(e);
    return base::read_failure("ZipError: файл не прочитан: " + files::errno_text(system), system);
  }
  switch (code) {
    case ZIP_ER_NOZIP:
      return base::parse_failure(
          "ZipError: в файле нет оглавления ZIP, а книга xlsx, xlsb или ods — это ZIP-пакет: файл обрезан, повреждён "
          "или это файл другого формата");
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
      return base::parse_failure(
          "ZipError: ZIP-пакет книги повреждён или обрезан: его оглавление не сходится с "
          "записями");
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      // These codes can also arise with no part in hand, and corrupt() needs a name to put in its
      // sentence.
      return part.empty() ? base::parse_failure("ZipError: ZIP-пакет книги повреждён") : corrupt(part);
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return base::refused("ZipError: " + subject + " зашифрована — без пароля книгу не прочитать");
    case ZIP_ER_COMPNOTSUPP:
      return base::parse_failure("ZipError: " + subject + " сжата методом, который здесь не поддерживается");
    case ZIP_ER_MULTIDISK:
      return base::parse_failure("ZipError: книга — многотомный ZIP-архив, такие не читаются");
    case ZIP_ER_MEMORY:
      return base::too_large("ZipError: не хватило памяти, чтобы прочитать " + object);
    case ZIP_ER_SEEK:
    case ZIP_ER_READ:
    case ZIP_ER_OPEN:
    case ZIP_ER_TELL:
      return base::Failure("ZipError: файл книги не прочитан", base::FailureKind::read);
    default:
      return base::parse_failure("ZipError: ZIP-пакет книги не читается (ошибка libzip " + std::to_string(code) + ")");
  }
}

// A deflated, unencrypted entry whose sizes and CRC the directory gives: its raw bytes are inflated here, which is
// several times faster than libzip's layered reading of the same entry.
struct DeflatedEntry {
  std::uint64_t size = 0, packed = 0;
  std::uint32_t crc = 0;
};

// Returns nothing when the directory leaves out a needed field, or when the entry is stored,
// encrypted or packed by another method. That is no failure: callers then let libzip decode the
// entry itself.
std::optional<DeflatedEntry> deflated_entry(zip_t* archive, std::uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return std::nullopt;
  // All four fields are required: the method picks the decoder, the two sizes set the buffers, and
  // the CRC is the check libzip no longer makes once raw bytes are asked for.
  constexpr zip_uint64_t need = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  if ((st.valid & need) != need || st.comp_method != ZIP_CM_DEFLATE) return std::nullopt;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) return std::nullopt;
  return DeflatedEntry{st.size, st.comp_size, st.crc};
}

// The state of one part inflated in chunks.
struct Inflater {
  std::shared_ptr<zip> archive;  // keeps the archive open while the file is read
  // Declared after archive, so it is destroyed first and the entry is closed while the archive is
  // still open.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file{nullptr, &zip_fclose};
  z_stream z{};
  // Set once inflateInit2 has succeeded; the destructor must not call inflateEnd on a stream that
  // was never set up.
  bool ready = false;
  bool input_done = false;
  bool done = false;
  // The running size and CRC of the output so far, compared with the directory's values when the
  // deflate stream ends.
  std::uint64_t total = 0;
  std::uint32_t crc = 0;
  std::unique_ptr<unsigned char[]> input;
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

// Packed bytes fetched per refill; each open chunked source of a deflated part holds one buffer of
// this size.
constexpr std::size_t kInflateInput = 256u << 10;

}  // namespace

std::expected<ZipPackage, base::Failure> ZipPackage::open(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);  // takes the system's errno along for a code that has one
    auto failure = zip_failure(&ze, {});
    zip_error_fini(&ze);
    return std::unexpected(std::move(failure));
  }
  // From here the shared_ptr owns the archive. It is released with zip_discard, which closes
  // without trying to write anything back.
  ZipPackage package;
  package.archive_ = std::shared_ptr<zip>(archive, [](zip_t* z) { zip_discard(z); });
  std::error_code ec;
  package.archive_bytes_ = std::filesystem::file_size(path, ec);
  // An unknown file size becomes 0, which makes the directory's sizes unbelievable for non-empty
  // parts: read then grows its buffer as bytes arrive instead of reserving it up front.
  if (ec) package.archive_bytes_ = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  package.names_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  // An entry without a readable name still gets a slot, because skipping it would shift every
  // later name away from its libzip index.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    package.names_.emplace_back(name != nullptr ? name : "");
  }
  return package;
}

// Two passes let an exact match win over an earlier one that differs in case: with "XL/a.xml" at 0
// and "xl/a.xml" at 1, asking for "/xl/a.xml" gives 1. One leading slash is dropped, and among
// equal names the first entry wins.
std::optional<std::uint64_t> ZipPackage::find(std::string_view name) const {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return i;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (base::ascii_iequals(names_[i], name)) return i;
  return std::nullopt;
}

// Empty both when there is no such part and when the directory gives no size for it, so a caller
// cannot tell the two apart here.
std::optional<std::uint64_t> ZipPackage::inflated_size(std::string_view name) const {
  const auto index = find(name);
  if (!index) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), *index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
  return st.size;
}

std::optional<std::uint64_t> ZipPackage::packed_size(std::string_view name) const {
  const auto index = find(name);
  if (!index) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), *index, 0, &st) != 0 || (st.valid & ZIP_STAT_COMP_SIZE) == 0) return std::nullopt;
  // A part cannot take more room than the file has, so a directory claiming 10 GB inside a 2 MB
  // package yields 2 MB.
  return std::min<std::uint64_t>(st.comp_size, archive_bytes_);
}

// Tries the one-shot libdeflate path first and falls back to draining stream(). A missing part
// also goes down the fallback, where stream() words the failure.
std::expected<std::string, base::Failure> ZipPackage::read(std::string_view name, std::uint64_t limit) const {
  const auto index = find(name);
  zip_stat_t st;
  zip_stat_init(&st);
  const bool sized = index && zip_stat_index(archive_.get(), *index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0;
  // A part whose directory entry already says it is too large is refused before anything is inflated.
  if (sized && st.size > limit) return std::unexpected(too_large(name));
  // Sizes from the directory are only claims: memory is taken up front only for what the packed bytes in
  // the file could give (deflate makes at most 1032 bytes of one), the rest grows as the bytes arrive.
  const auto entry = index ? deflated_entry(archive_.get(), *index) : std::nullopt;
  // Dividing the size instead of multiplying the packed bytes avoids overflow. With 100 packed
  // bytes, a claimed size of 104231 passes (104231 / 1032 = 100), while 104232 gives 101 and goes
  // to the chunked path, which trusts no claim.
  const bool plausible = entry && entry->packed <= archive_bytes_ && entry->size / 1032 <= entry->packed;
  if (entry && plausible && entry->size <= limit) {
    // ZIP_FL_COMPRESSED yields the bytes as they lie in the file, so libzip neither inflates them
    // nor checks their CRC; both are done below.
    zip_file_t* file = zip_fopen_index(archive_.get(), *index, ZIP_FL_COMPRESSED);
    if (file == nullptr) return std::unexpected(zip_failure(zip_get_error(archive_.get()), name));
    const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(file, &zip_fclose);
    std::string packed;
    // The string gets its length without being zeroed, so the loop below has to fill all of it
    // before anything reads it.
    packed.resize_and_overwrite(static_cast<std::size_t>(entry->packed), [](char*, std::size_t n) { return n; });
    std::size_t got = 0;
    while (got < packed.size()) {
      const zip_int64_t n = zip_fread(file, packed.data() + got, packed.size() - got);
      if (n < 0) return std::unexpected(zip_failure(zip_file_get_error(file), name));
      // The entry ended before giving the packed bytes the directory promised; without this exit
      // the loop would never finish.
      if (n == 0) return std::unexpected(corrupt(name));
      got += static_cast<std::size_t>(n);
    }
    std::string out;
    out.resize_and_overwrite(static_cast<std::size_t>(entry->size), [](char* data, std::size_t n) {
      base::prepare_for_filling(data, n);
      return n;
    });
    const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!inflater) return std::unexpected(base::too_large("ZipError: нет памяти для распаковки"));
    std::size_t produced = 0;
    // The output buffer is exactly the stated size, so a part that inflates to more fails for lack
    // of space. Passing &produced makes a shorter result count as success, hence the separate
    // length check, which also keeps unwritten bytes from being returned.
    const auto result =
        libdeflate_deflate_decompress(inflater.get(), packed.data(), packed.size(), out.data(), out.size(), &produced);
    if (result != LIBDEFLATE_SUCCESS || produced != out.size() ||
        libdeflate_crc32(0, out.data(), out.size()) != entry->crc)
      return std::unexpected(corrupt(name));
    return out;
  }
  auto source = stream(name, limit);
  if (!source) return std::unexpected(source.error());
  std::string out;
  std::size_t filled = 0;
  // The most the whole file could inflate to. Capping archive_bytes_ before the multiplication
  // keeps the product within 64 bits.
  const std::uint64_t evidence = std::min<std::uint64_t>(archive_bytes_, UINT64_MAX / 1032) * 1032;
  if (sized && st.size <= evidence)
    // Read in place without zero-filling first; one spare byte sees the end.
    out.resize_and_overwrite(static_cast<std::size_t>(st.size) + 1, [](char*, std::size_t n) { return n; });
  // Growth stops one byte past the limit: the source refuses that byte before more is taken.
  const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1) + 1);
  while (true) {
    // Reached when the buffer is full and the end has not been seen. It starts at 65536 bytes and
    // doubles up to `most`: with a limit of 100000 the sizes are 65536, then 100001.
    if (filled == out.size()) {
      if (out.size() >= most) return std::unexpected(too_large(name));
      out.resize(std::min(std::max<std::size_t>(out.size() * 2, 65536), most));
    }
    auto got = (*source)(out.data() + filled, out.size() - filled);
    if (!got) return std::unexpected(got.error());
    // Zero bytes is the source's sign of the end. Stopping any earlier could skip the size and CRC
    // check, which may come only with that last call.
    if (*got == 0) break;
    filled += *got;
  }
  out.resize(filled);
  return out;
}

// Gives a source that fills the caller's buffer on each call and returns the byte count, 0 at the
// end. Deflated entries are inflated here with zlib; the rest are decoded by libzip. Chunks are
// handed out before the CRC can be known, so a part is confirmed only once it has been read to the
// end.
std::expected<XmlSource, base::Failure> ZipPackage::stream(std::string_view name, std::uint64_t limit) const {
  const auto index = find(name);
  if (!index) return std::unexpected(base::parse_failure("ZipError: в пакете нет части " + std::string(name)));
  std::string part(name);
  if (const auto entry = deflated_entry(archive_.get(), *index)) {
    // Kept on the heap because zlib's internal state points back at its z_stream, which therefore
    // must not move after inflateInit2. Copies of the lambda also share this one reading position.
    auto state = std::make_shared<Inflater>();
    state->archive = archive_;
    state->file.reset(zip_fopen_index(archive_.get(), *index, ZIP_FL_COMPRESSED));
    if (!state->file) return std::unexpected(zip_failure(zip_get_error(archive_.get()), part));
    // Negative window bits select raw deflate: ZIP entries carry no zlib header or trailer.
    if (inflateInit2(&state->z, -MAX_WBITS) != Z_OK)
      return std::unexpected(base::too_large("ZipError: нет памяти для распаковки"));
    state->ready = true;
    state->input = std::make_unique_for_overwrite<unsigned char[]>(kInflateInput);
    return XmlSource([state, entry = *entry, limit, part](
                         char* buffer, std::size_t capacity) -> std::expected<std::size_t, base::Failure> {
      Inflater& s = *state;
      if (s.done || capacity == 0) return 0;
      s.z.next_out = reinterpret_cast<unsigned char*>(buffer);
      // avail_out is a 32-bit count, so a huge buffer is filled by at most 1 GiB per call; the
      // caller sees a short count and asks again.
      s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity, 1u << 30));
      const uInt offered = s.z.avail_out;
      while (s.z.avail_out > 0) {
        // Input is fetched only when the last chunk is used up, as bytes left over from the
        // previous call still wait in next_in.
        if (s.z.avail_in == 0 && !s.input_done) {
          const zip_int64_t n = zip_fread(s.file.get(), s.input.get(), kInflateInput);
          if (n < 0) return std::unexpected(zip_failure(zip_file_get_error(s.file.get()), part));
          s.input_done = n == 0;
          s.z.next_in = s.input.get();
          s.z.avail_in = static_cast<uInt>(n);
        }
        const int result = inflate(&s.z, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
          s.done = true;
          break;
        }
        // Z_BUF_ERROR means no progress was possible. While the file may still have bytes, the
        // next turn refills and goes on; once input is exhausted, it means the deflate stream was
        // cut off.
        if (result != Z_OK && !(result == Z_BUF_ERROR && !s.input_done)) return std::unexpected(corrupt(part));
      }
      const std::size_t produced = offered - s.z.avail_out;
      // The CRC continues from the previous chunk's value, so it covers the whole part no matter
      // how the caller splits its reads.
      s.crc = static_cast<std::uint32_t>(libdeflate_crc32(s.crc, buffer, produced));
      s.total += produced;
      // Tested on each chunk, before the end check, so a part that keeps inflating is stopped soon
      // after the limit instead of at its end.
      if (s.total > limit) return std::unexpected(too_large(part));
      if (s.done && (s.total != entry.size || s.crc != entry.crc)) return std::unexpected(corrupt(part));
      return produced;
    });
  }
  zip_file_t* file = zip_fopen_index(archive_.get(), *index, 0);
  if (file == nullptr) return std::unexpected(zip_failure(zip_get_error(archive_.get()), part));
  auto handle = std::shared_ptr<zip_file_t>(file, [](zip_file_t* f) { zip_fclose(f); });
  // Captured only to keep the archive open for as long as the entry handle is in use.
  auto archive = archive_;
  // The counter lives outside the lambda because its captures are const, and because copies of the
  // source read from the same handle and must share one count.
  auto total = std::make_shared<std::uint64_t>(0);
  return XmlSource([handle, archive, total, limit, part](
                       char* buffer, std::size_t capacity) -> std::expected<std::size_t, base::Failure> {
    const zip_int64_t n = zip_fread(handle.get(), buffer, capacity);
    if (n < 0) return std::unexpected(zip_failure(zip_file_get_error(handle.get()), part));
    *total += static_cast<std::uint64_t>(n);
    if (*total > limit) return std::unexpected(too_large(part));
    return static_cast<std::size_t>(n);
  });
}

// Joins by plain concatenation, so `base` must end with a slash. Base "xl/worksheets/" with target
// "../drawings/d.xml" splits into xl, worksheets, .., drawings, d.xml; the ".." removes worksheets
// and the result is "xl/drawings/d.xml".
std::string resolve_part_name(std::string_view base, std::string_view target) {
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                : std::string(base) + std::string(target);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // "<=" lets the last piece through; end + 1 then lands past the length and ends the loop. Empty
  // pieces from doubled or trailing slashes are dropped.
  while (pos <= joined.size()) {
    std::size_t end = joined.find('/', pos);
    if (end == std::string::npos) end = joined.size();
    const std::string piece = joined.substr(pos, end - pos);
    if (piece == "..") {
      // A ".." with nothing left to remove is ignored, so a target cannot climb above the package
      // root.
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    pos = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

std::expected<std::vector<Relationship>, base::Failure> read_relationships(const ZipPackage& package,
                                                                           std::string_view rels_part,
                                                                           std::string_view base) {
  std::vector<Relationship> out;
  // A part without relationships simply has no .rels file, so absence gives an empty list and not
  // a failure.
  if (!package.has(rels_part)) return out;
  auto source = package.stream(rels_part, kMaxWholePartBytes);
  if (!source) return std::unexpected(source.error());
  XmlReader xml(std::move(*source));
  while (true) {
    auto e = xml.next();
    if (!e) return std::unexpected(e.error());
    if (*e == XmlReader::Event::Done) break;
    if (*e != XmlReader::Event::Start || xml.local_name() != "Relationship") continue;
    auto id = xml.attr("Id");
    auto target = xml.attr("Target");
    // An entry without an Id cannot be referred to and one without a Target leads nowhere; both
    // are passed over without failing the rest.
    if (!id || !target) continue;
    Relationship rel;
    rel.id = std::move(*id);
    rel.type = xml.attr("Type").value_or("");
    rel.external = xml.attr("TargetMode").value_or("") == "External";
    rel.target = rel.external ? std::move(*target) : resolve_part_name(base, *target);
    out.push_back(std::move(rel));
  }
  return out;
}

}  // namespace nivora::tools::sheets
