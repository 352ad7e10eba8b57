// extract_archive: ZIP through libzip (Zstandard entries through libzstd), 7z through libarchive, RAR by an unpacker.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/files.hpp"
#include "base/staged_file.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/backup.hpp"
#include "tools/files/common.hpp"
#include "tools/files/extract_support.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/files/walk.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::files {
namespace {

namespace fs = std::filesystem;

// Unpacks one archive into a destination folder, with the route chosen by the file's extension.
// ZIP entries are written one by one straight into the destination through staged files, while 7z
// entries first fill a private staging folder whose finished files are then moved in. RAR archives
// are handed to an outside unpacker. Both in-process routes split entry names into checked parts,
// walk them folder by folder through open descriptors without following links, and copy data under
// one shrinking byte budget. A tally gathers the counts, replaced files and skipped links, and
// becomes the reply once the last file is in place.
constexpr std::size_t kMaxListedReplaced = 300;
constexpr std::uint16_t kZstdMethod = 93;
constexpr std::string_view kUnsafeName = "Небезопасный путь в архиве: ";

// Splits an entry name into the parts of a relative path; nothing when a part is ".." or holds ':'
// (a drive or a stream), or no part is left.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  // Both slash kinds separate parts, and empty or "." parts vanish: "a//./b\c.txt" gives a, b,
  // c.txt. A leading slash vanishes the same way, so "/etc/x" becomes etc/x below the destination;
  // callers that must refuse absolute names test for that first, as seven_zip_parts does.
  std::vector<std::string> parts;
  std::string current;
  auto flush = [&]() -> bool {
    if (current.empty() || current == ".") {
      current.clear();
      return true;
    }
    // Only a whole part equal to ".." is refused, so "a..b" passes, while a ':' anywhere in a part
    // refuses the whole name.
    if (current == ".." || current.find(':') != std::string::npos) return false;
    parts.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is cleared before the next part is
    // collected in it.
    current.clear();
    return true;
  };
  for (const char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      current.push_back(c);
    }
  }
  // The last part has no separator after it and is flushed here. For "dir/" this flush finds
  // nothing and succeeds, leaving the single part "dir".
  if (!flush() || parts.empty()) return std::nullopt;
  return parts;
}

// Expects the undecoded bytes of the name. Valid UTF-8, which includes plain ASCII, is taken as it
// is; otherwise both Cyrillic code pages are tried and the reading with more Cyrillic letters
// wins, with a tie going to CP866.
std::string zip_entry_name(std::string_view raw) {
  if (base::is_valid_utf8(raw)) return std::string(raw);
  std::string dos = decode_codepage(raw, "CP866");
  std::string windows = decode_codepage(raw, "CP1251");
  return count_cyrillic(windows) > count_cyrillic(dos) ? windows : dos;
}

// Returns a copy, because libzip's text belongs to the error object and goes away with
// zip_error_fini.
std::string zip_error_text(zip_error_t* error) {
  return zip_error_strerror(error);
}

// libzip's texts are English and tell a user little; the failures that ordinary archives meet are said
// in Russian (`entry` is empty where no entry is concerned).
std::string zip_failure(int code, std::string_view entry, std::string_view english) {
  // The two strings must agree in gender: for entry "a.txt" the unsupported-encryption text starts
  // "Запись «a.txt» зашифрована", for an empty entry "Архив зашифрован".
  const std::string record = entry.empty() ? std::string("Архив") : "Запись «" + std::string(entry) + "»";
  const std::string ending = entry.empty() ? "" : "а";  // the record is feminine, the archive masculine
  switch (code) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "Архив защищён паролем: " + (entry.empty() ? std::string("его") : "запись «" + std::string(entry) + "»") +
             " без пароля не распаковать. Если пароль известен, человек может распаковать архив своим архиватором.";
    case ZIP_ER_ENCRNOTSUPP:
      return record + " зашифрован" + ending + " способом, который здесь не поддерживается; " +
             (entry.empty() ? "его" : "её") + " может распаковать архиватор 7-Zip.";
    case ZIP_ER_COMPNOTSUPP:
      return record + " сжат" + ending + " методом, который здесь не поддерживается; " +
             (entry.empty() ? "его" : "её") + " может распаковать архиватор 7-Zip.";
    case ZIP_ER_NOZIP:
      return std::string("Это не ZIP-архив: в файле нет оглавления ZIP");
    case ZIP_ER_INCONS:
      return std::string("ZIP-архив повреждён: его оглавление не сходится с записями");
    case ZIP_ER_CRC:
      return "ZIP-архив повреждён: не сходится контрольная сумма " +
             (entry.empty() ? std::string("архива") : "записи «" + std::string(entry) + "»");
    default:
      return "ZIP-архив не читается: " + std::string(english);
  }
}

// Reads the archive handle's latest error, so it has to be called before another libzip call on
// the same handle replaces that error.
std::string zip_failure(zip_t* zip, std::string_view entry) {
  return zip_failure(zip_error_code_zip(zip_get_error(zip)), entry, zip_strerror(zip));
}

// Streams an entry's data into `out`, stopping one byte past `budget`; returns the bytes written.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // Bytes read into `buffer`, 0 at the end, or the reader's error text.
  virtual std::expected<std::size_t, base::Failure> read(char* buffer, std::size_t size) = 0;
};

// Running past the budget is an outcome and not a failure, so that callers can answer with the
// limit message instead of a reader or disk error.
enum class CopyOutcome { done, over_budget };

// The budget is what remains for the whole archive, not a limit for this one entry. On over_budget
// the output already holds the excess byte, so the caller has to drop the file.
std::expected<std::pair<CopyOutcome, std::uint64_t>, base::Failure> copy_budgeted(EntrySource& source, int out_fd,
                                                                                  std::uint64_t budget) {
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    // Asking for one byte more than the budget tells an exact fit from an overrun. With a budget
    // of 10, 11 bytes may be read: an entry of 10 leaves room for 1 more, the next read returns 0
    // and the copy is done; an entry of 11 brings the total to 11 and is over budget.
    const std::uint64_t allowed = budget + 1 - total;
    auto got = source.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), allowed)));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::pair{CopyOutcome::done, total};
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the rest is offered again from where it stopped;
    // an interrupted call is simply repeated.
    while (done < *got) {
      const ssize_t n = ::write(out_fd, buffer.data() + done, *got - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_text(errno));
      done += static_cast<std::size_t>(n);
    }
    total += *got;
    if (total > budget) return std::pair{CopyOutcome::over_budget, total};
  }
}

// insure_file for a target that does not exist only checks that the store is there and that the target is
// not inside it. Both hold for every confined target of an extraction whose destination does not hold the
// store, so such targets skip the per-file check, which is most of the cost of unpacking many small files.
bool new_targets_need_no_insure(const fs::path& destination) {
  // When no store is found the answer is false, so targets go through write_insured, which then
  // decides what happens.
  auto store = find_backup_store();
  return store && !store_contains(store->root, destination);
}

// Puts a finished staged file (in the folder `dir`) at `leaf`, insured with the store when a file is there.
std::expected<std::optional<std::string>, base::Failure> place_target(const fs::path& target, int dir,
                                                                      const std::string& leaf,
                                                                      bool skip_insure_when_new,
                                                                      base::StagedFile& staged) {
  // The shortcut needs proof that nothing is at the leaf: only ENOENT counts. Any other stat error
  // falls through to the insured route, as does an existing file. An empty optional tells the
  // caller that nothing was replaced.
  struct stat st {};
  if (skip_insure_when_new && ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    if (auto placed = staged.place_at(leaf); !placed) return std::unexpected(placed.error());
    return std::optional<std::string>{};
  }
  // A replaced file keeps its mode and owner, and a file with other hard links gets the content in place
  // (write_insured's rules for new content), so the staged file is named by its path for the replacement.
  const fs::path staged_path = target.parent_path() / staged.path();
  auto written = write_insured(target, "extract_archive",
                               [&](const fs::path& path) { return replace_with_staged(staged_path, path); });
  // The replacement may have consumed the staged name or left it behind. If the name is gone, the
  // staged object has to let go of it, or its cleanup would act on a name it no longer owns; if it
  // is still there, the object keeps it and cleans up.
  struct stat left {};
  if (::fstatat(dir, staged.path().c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0) staged.release();
  return written;
}

// Writes one file entry at `parts` below `root` on the staged route (a full disk or a broken entry
// leaves neither a part of the file nor the temporary one), insured with the store. Sets
// `over_budget` when the entry ran past the budget.
std::expected<std::optional<std::string>, base::Failure> write_entry_file(
    int root, const fs::path& root_path, const std::vector<std::string>& parts, const std::string& shown_name,
    EntrySource& source, std::uint64_t& budget, bool& over_budget, bool skip_insure_when_new) {
  // The last part is the file name and the ones before it are folders, so parts must not be empty;
  // safe_parts guarantees that.
  const std::vector<std::string> folders(parts.begin(), parts.end() - 1);
  auto dir = open_confined_dir(root, folders);
  if (!dir) return std::unexpected(dir.error().unsafe ? std::string(kUnsafeName) + shown_name : dir.error().text);
  const std::string& leaf = parts.back();
  // A link already sitting at the file's place is refused, since the later replacement names the
  // target by path and not by descriptor.
  if (is_link_at(dir->get(), leaf)) return std::unexpected(std::string(kUnsafeName) + shown_name);
  fs::path target = root_path;
  for (const auto& part : parts) target /= part;
  // The staged file is created in the target's own folder, so that putting it in place is a change
  // of name within one folder.
  auto staged = base::StagedFile::create_at(dir->get(), leaf, std::nullopt);
  if (!staged) return std::unexpected(staged.error());
  auto copied = copy_budgeted(source, staged->fd(), budget);
  if (copied && copied->first == CopyOutcome::over_budget) {
    // The flag carries the meaning; the text returned with it is a filler. The caller must test
    // the flag before it looks at the error, or that filler would reach the user.
    over_budget = true;
    return std::unexpected(std::string("over budget"));
  }
  if (!copied) return std::unexpected(copied.error());
  // The byte count is given before finish, so the staged file has the expected size at hand when
  // it is completed.
  staged->expect_size(copied->second);
  if (auto finished = staged->finish(); !finished) return std::unexpected(finished.error());
  auto placed = place_target(target, dir->get(), leaf, skip_insure_when_new, *staged);
  // Only a file that reached its place uses up budget. The subtraction cannot wrap, because
  // copy_budgeted reports done only for totals within the budget.
  if (placed) budget -= copied->second;
  return placed;
}

// Owns the opened entry and closes it on destruction, so an instance must end before the archive
// handle does. The name is kept for error texts alone.
class ZipEntrySource final : public EntrySource {
 public:
  ZipEntrySource(zip_file_t* file, std::string name) : file_(file), name_(std::move(name)) {}
  ~ZipEntrySource() override { zip_fclose(file_); }
  std::expected<std::size_t, base::Failure> read(char* buffer, std::size_t size) override {
    const zip_int64_t n = zip_fread(file_, buffer, size);
    if (n < 0) {
      return std::unexpected(
          zip_failure(zip_error_code_zip(zip_file_get_error(file_)), name_, zip_file_strerror(file_)));
    }
    return static_cast<std::size_t>(n);
  }

 private:
  zip_file_t* file_;
  std::string name_;
};

// Zstandard entries: libzip hands over the raw data, libzstd decompresses it.
class ZstdEntrySource final : public EntrySource {
 public:
  // Takes over an entry opened with ZIP_FL_COMPRESSED; an entry opened normally would arrive
  // already decompressed and fail here as Zstandard data.
  explicit ZstdEntrySource(zip_file_t* raw) : raw_(raw), stream_(ZSTD_createDStream()), input_(1 << 16) {}
  ~ZstdEntrySource() override {
    zip_fclose(raw_);
    ZSTD_freeDStream(stream_);
  }
  std::expected<std::size_t, base::Failure> read(char* buffer, std::size_t size) override {
    ZSTD_outBuffer out{buffer, size, 0};
    // Zero bytes mean the end to copy_budgeted, so the loop goes on until some output exists. The
    // decoder may well take in a header or a partial block without producing anything yet.
    while (out.pos == 0) {
      // New raw data is fetched only when the previous chunk is used up, because in_ points into
      // input_ and a refill overwrites it.
      if (in_.pos == in_.size) {
        if (ended_) return std::size_t{0};
        const zip_int64_t n = zip_fread(raw_, input_.data(), input_.size());
        if (n < 0) return std::unexpected(std::string(zip_file_strerror(raw_)));
        if (n == 0) {
          ended_ = true;
          // Raw data that stops in the middle of a frame is an error; without this check a
          // truncated entry would pass as a shorter file.
          if (!frame_done_) return std::unexpected(std::string("Zstandard data ends early"));
          return std::size_t{0};
        }
        in_ = ZSTD_inBuffer{input_.data(), static_cast<std::size_t>(n), 0};
      }
      const std::size_t rc = ZSTD_decompressStream(stream_, &out, &in_);
      if (ZSTD_isError(rc)) return std::unexpected(std::string(ZSTD_getErrorName(rc)));
      // A result of 0 means the frame is fully decoded and flushed. If another frame follows in
      // the same entry, the next call sets this back to false until that one ends too.
      frame_done_ = rc == 0;
    }
    return out.pos;
  }

 private:
  zip_file_t* raw_;
  ZSTD_DStream* stream_;
  std::vector<char> input_;
  // The unread part of input_; it survives between read calls, since one raw chunk can decompress
  // into several output buffers.
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool ended_ = false;
  bool frame_done_ = false;
};

// A link, device or pipe (by its Unix mode); such entries are never created.
bool is_special_zip_entry(zip_t* zip, zip_uint64_t index) {
  // The upper 16 bits of the attributes hold the Unix mode. For 0xA1FF0000 the shift gives 0xA1FF
  // and the mask leaves 0xA000, which is S_IFLNK, so the entry is special. Entries from other
  // systems, or with no type bits, count as ordinary; their data is then written as a plain file.
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX)
    return false;
  const mode_t type = (attributes >> 16) & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

ToolResult extract_zip(const fs::path& archive, const fs::path& destination, int dest_fd, const ExtractOptions& options,
                       ExtractTally& tally) {
  int error_code = 0;
  zip_t* raw_zip = zip_open(archive.c_str(), ZIP_RDONLY, &error_code);
  if (raw_zip == nullptr) {
    // No archive handle exists after a failed open, so the text has to come from a separate error
    // object built from the code. The text is copied into a string before that object is released.
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string text = zip_failure(error_code, {}, zip_error_text(&error));
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  // The archive is only read, so it is discarded and not closed with a commit. Declared ahead of
  // the loop, the handle outlives the entry sources made in it.
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(raw_zip, &zip_discard);
  const auto count = static_cast<zip_uint64_t>(zip_get_num_entries(zip.get(), 0));
  if (count > options.max_entries) return std::unexpected(entry_limit_message(options.max_entries, count));
  // A first pass over the directory adds up the declared sizes, so an archive that admits to being
  // too large is refused before anything is written. Entries with no recorded size add 0; those,
  // and entries that understate their size, are caught later by the budget.
  std::uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip.get(), i, 0, &st) != 0) return std::unexpected(zip_failure(zip.get(), {}));
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // The sum stops at UINT64_MAX instead of wrapping, or huge declared sizes could add up to a
    // small number and pass the limit.
    declared = size > UINT64_MAX - declared ? UINT64_MAX : declared + size;
  }
  if (declared > options.max_unpacked_bytes)
    return std::unexpected(size_limit_message(options.max_unpacked_bytes, std::nullopt));

  std::uint64_t budget = options.max_unpacked_bytes;
  const bool skip_insure_when_new = new_targets_need_no_insure(destination);
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    // Raw names are requested so that libzip does not convert them; zip_entry_name needs the
    // stored bytes to choose a code page.
    if (zip_stat_index(zip.get(), i, ZIP_FL_ENC_RAW, &st) != 0) return std::unexpected(zip_failure(zip.get(), {}));
    const char* raw_name = zip_get_name(zip.get(), i, ZIP_FL_ENC_RAW);
    const std::string name = zip_entry_name(raw_name == nullptr ? "" : raw_name);
    // Links and devices are never created: a link could later lead a file outside the destination. The
    // reply names them.
    if (is_special_zip_entry(zip.get(), i)) {
      tally.note_skipped(name);
      continue;
    }
    std::unique_ptr<EntrySource> source;
    const bool zstd = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == kZstdMethod;
    // The open flag and the source class below must agree: raw bytes go with the Zstandard source,
    // decompressed ones with the ordinary source. A password or an unsupported method ends the run
    // here, even before the name is checked.
    zip_file_t* file = zip_fopen_index(zip.get(), i, zstd ? ZIP_FL_COMPRESSED : 0);
    if (file == nullptr) return std::unexpected(zip_failure(zip.get(), name));
    if (zstd)
      source = std::make_unique<ZstdEntrySource>(file);
    else
      source = std::make_unique<ZipEntrySource>(file, name);
    const auto parts = safe_parts(name);
    if (!parts) return std::unexpected(std::string(kUnsafeName) + name);
    // The trailing separator marks a folder entry. It is tested on the name, since safe_parts has
    // already dropped it. Opening the folder creates it, and the descriptor is closed at once.
    if (name.ends_with('/') || name.ends_with('\\')) {
      auto dir = open_confined_dir(dest_fd, *parts);
      if (!dir) return std::unexpected(dir.error().unsafe ? std::string(kUnsafeName) + name : dir.error().text);
      continue;
    }
    bool over_budget = false;
    auto written =
        write_entry_file(dest_fd, destination, *parts, name, *source, budget, over_budget, skip_insure_when_new);
    // Tested ahead of `written`, which holds only the filler text in this case. Earlier entries
    // are already in place by now, so the message names the destination.
    if (over_budget) return std::unexpected(size_limit_message(options.max_unpacked_bytes, path_text(destination)));
    if (!written) return std::unexpected(written.error());
    fs::path target = destination;
    for (const auto& part : *parts) target /= part;
    tally.note_backup(target, *written);
    ++tally.files_written;
  }
  return tally.reply();
}

// Reads the data of the entry the reader currently stands on and does not own the reader. It is
// valid only until the next header is read.
class ArchiveEntrySource final : public EntrySource {
 public:
  explicit ArchiveEntrySource(archive* a) : a_(a) {}
  std::expected<std::size_t, base::Failure> read(char* buffer, std::size_t size) override {
    const la_ssize_t n = archive_read_data(a_, buffer, size);
    if (n < 0) return std::unexpected(std::string(archive_error_string(a_) ? archive_error_string(a_) : "read error"));
    return static_cast<std::size_t>(n);
  }

 private:
  archive* a_;
};

// Maps a 7z entry name into the staging folder: a drive, share, root or ".." part is refused.
std::optional<std::vector<std::string>> seven_zip_parts(std::string_view name) {
  // safe_parts would quietly turn "/x" or "\\server\x" into a relative path, so a leading
  // separator has to be refused before the name is split.
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  return safe_parts(name);
}

// The signature header of a 7z archive points at its header (offset and size after the 32 bytes of the
// signature header); a size of 0 means an empty archive only when the offset is 0 too. libarchive reads
// a size of 0 as an empty archive whatever the offset says, where 7-Zip refuses the file.
bool seven_zip_header_missing(const fs::path& archive_path) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened, is shorter than 32 bytes or lacks the signature is not judged
  // here; it goes on to libarchive, which reports its own error.
  if (fd < 0) return false;
  unsigned char start[32];
  const ssize_t got = ::pread(fd, start, sizeof start, 0);
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof start) || std::memcmp(start, "7z\xBC\xAF\x27\x1C", 6) != 0) return false;
  // Puts eight bytes together with the lowest first, whatever the machine's byte order: bytes 01
  // 02 followed by six zeros give 0x0201, or 513.
  const auto le64 = [&](std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(start[at + i]) << (8 * i);
    return value;
  };
  return le64(20) == 0 && le64(12) != 0;
}

// Unpacks the 7z archive into the staging folder; the stop text of a limit or the reader's failure.
std::expected<void, base::Failure> extract_7z(const fs::path& archive_path, const fs::path& staging,
                                              const ExtractOptions& options, std::vector<std::string>& skipped) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_format_7zip(a.get());
  constexpr std::string_view kFailure = "Не удалось распаковать 7z: ";
  // This has to come before the open call, because libarchive would accept such a file and the
  // extraction would end as a success with no files.
  if (seven_zip_header_missing(archive_path)) {
    return std::unexpected(std::string(kFailure) + "заголовок архива повреждён — оглавления записей в нём нет");
  }
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return std::unexpected(std::string(kFailure) +
                           (archive_error_string(a.get()) ? archive_error_string(a.get()) : "open failed"));
  }
  const int staging_fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (staging_fd < 0) return std::unexpected(errno_text(errno));
  DirFd staging_dir(staging_fd);
  return unpack_archive_entries(a.get(), staging_dir.get(), options, UnpackRules{kFailure, false, &skipped});
}

}  // namespace

// Reads entries in stream order into `root`, which is expected to be a folder that the caller
// throws away on failure: files are written under their final names with no staging, so an error
// leaves partial content behind.
std::expected<void, base::Failure> unpack_archive_entries(archive* reader, int root, const ExtractOptions& options,
                                                          const UnpackRules& rules) {
  auto reader_error = [&](std::string text) { return std::unexpected(std::string(rules.failure_prefix) + text); };
  std::uint64_t counter = 0;
  std::uint64_t budget = options.max_unpacked_bytes;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings let the entry go on; codes below ARCHIVE_WARN, meaning a failed entry or a fatal
    // error, stop the unpack.
    if (rc < ARCHIVE_WARN)
      return reader_error(archive_error_string(reader) ? archive_error_string(reader) : "read failed");
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const std::string name =
        utf8 != nullptr ? utf8 : base::lossy_utf8(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    const auto parts = seven_zip_parts(name);
    const auto type = archive_entry_filetype(entry);
    // The archive's own root ("." or "./", as tar writes it) names no folder to make.
    if (!parts && type == AE_IFDIR && !name.empty() && name.find_first_not_of("./") == std::string::npos &&
        name.find("..") == std::string::npos) {
      // Skipped ahead of the counter, so a root entry does not use up the entry limit. An empty
      // name or one with ".." does not qualify and is refused below.
      continue;
    }
    if (!parts) return reader_error("небезопасное имя записи «" + name + "»");
    // Folders, links and devices count as well as files. The reader gives no total in advance, so
    // the message carries no count.
    if (++counter > options.max_entries) return std::unexpected(entry_limit_message(options.max_entries, std::nullopt));
    // The declared size is compared with what is left, not with the full limit: with a limit of
    // 100 and 70 already written, an entry of 40 stops here. A negative size becomes huge in the
    // cast and is refused too. Entries with no size rely on copy_budgeted.
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > budget) {
      return std::unexpected(size_limit_message(options.max_unpacked_bytes, std::nullopt));
    }
    if (type == AE_IFDIR) {
      auto dir = open_confined_dir(root, *parts);
      if (!dir) return reader_error(dir.error().unsafe ? "небезопасное имя записи «" + name + "»" : dir.error().text);
      continue;
    }
    // Links, hard links and devices are never created.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      // The name is recorded but the data is not read; the next header call moves past it.
      if (rules.skipped != nullptr) rules.skipped->push_back(name);
      continue;
    }
    if (archive_entry_is_data_encrypted(entry) == 1) {
      return reader_error("запись «" + name + "» защищена паролем — без пароля архив не распаковать");
    }
    const std::vector<std::string> folders(parts->begin(), parts->end() - 1);
    auto dir = open_confined_dir(root, folders);
    if (!dir) return reader_error(dir.error().unsafe ? "небезопасное имя записи «" + name + "»" : dir.error().text);
    const std::string& leaf = parts->back();
    // Only the execute bits survive, never set-id bits or another owner's modes.
    const mode_t mode = rules.keep_execute_bits && (archive_entry_perm(entry) & 0111) != 0 ? 0777 : 0666;
    // A second entry with the same name truncates the first, so the last one wins. O_NOFOLLOW
    // makes the open fail if a link stands at the leaf. The umask still narrows the mode.
    const int fd = ::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return reader_error(errno_text(errno));
    ArchiveEntrySource source(reader);
    auto copied = copy_budgeted(source, fd, budget);
    // The staging folder goes whole when a file in it fails, so a late write error fails the unpack.
    if (::close(fd) != 0 && copied && errno != EINTR) return std::unexpected(errno_text(errno));
    if (!copied) return reader_error(copied.error());
    if (copied->first == CopyOutcome::over_budget) {
      return std::unexpected(size_limit_message(options.max_unpacked_bytes, std::nullopt));
    }
    budget -= copied->second;
  }
  return {};
}

// No backup id means nothing was replaced, so nothing is counted. The total goes on growing after
// the list is full: with 301 replaced files the list holds 300 and the total says 301.
void ExtractTally::note_backup(const fs::path& target, const std::optional<std::string>& backup_id) {
  if (!backup_id) return;
  ++replaced_total;
  if (replaced.size() < kMaxListedReplaced) {
    Json item;
    item["path"] = path_text(target);
    item["backup_id"] = *backup_id;
    replaced.push_back(std::move(item));
  }
}

void ExtractTally::note_skipped(const std::string& name) {
  ++skipped_total;
  if (skipped.size() < kMaxListedReplaced) skipped.push_back(name);
}

// The link fields and the note appear only when something was skipped, while `replaced` is present
// even when it is empty.
Json ExtractTally::reply() const {
  Json out;
  out["destination"] = destination;
  out["files_written"] = files_written;
  out["replaced"] = replaced;
  out["replaced_total"] = replaced_total;
  if (skipped_total > 0) {
    out["links_skipped"] = skipped;
    out["links_skipped_total"] = skipped_total;
    out["note"] = "Ссылки и файлы устройств из архива не распакованы (" + group_thousands(skipped_total) +
                  ", они в links_skipped): ссылка могла бы вывести запись за пределы папки назначения.";
  }
  return out;
}

// Closes the descriptor held so far before taking the other's, which is how open_confined_dir lets
// go of the parent at each step. Without the self check, a self-assignment would close the
// descriptor and lose it.
DirFd& DirFd::operator=(DirFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Each part must be a single component, as safe_parts yields them. O_NOFOLLOW guards only the last
// component of a path, so the path is walked one folder at a time from an open descriptor. Missing
// folders are created on the way and stay there even if a later part fails.
std::expected<DirFd, ConfineError> open_confined_dir(int root, const std::vector<std::string>& parts) {
  // The duplicate lets the result own a descriptor of its own while the caller keeps `root`. With
  // no parts, the duplicate itself is returned.
  const int first = ::dup(root);
  if (first < 0) return std::unexpected(ConfineError{false, errno_text(errno)});
  DirFd current(first);
  for (const auto& part : parts) {
    int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST is accepted because another process may have created the folder in between. The
      // open that follows applies the same link and folder checks to whatever is there.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(ConfineError{false, errno_text(errno)});
      }
      next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // errno is saved at once, since building the error text could change it. ELOOP and ENOTDIR
      // mean that a link or a plain file stands where a folder is needed, and that is reported as
      // unsafe; other errors are ordinary failures.
      const int error = errno;
      if (error == ELOOP || error == ENOTDIR) return std::unexpected(ConfineError{true, errno_text(error)});
      return std::unexpected(ConfineError{false, errno_text(error)});
    }
    current = DirFd(next);
  }
  return current;
}

// A missing name or a failed stat gives false, so the call that follows has to handle those cases
// itself.
bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::expected<fs::path, base::Failure> make_staging_folder(const fs::path& destination) {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return std::unexpected(errno_text(errno));
  // These two lines set the version and variant bits of a random UUID: 0xFF becomes 0x4F in byte 6
  // and 0xBF in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char uuid[37];
  std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  const fs::path staging = destination / (std::string(".nivora-extract-") + uuid);
  // mkdir fails when the name is already taken, so the folder is sure to be new and empty. Mode
  // 0700 keeps other users out of half-unpacked files. The destination must already exist.
  if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  return staging;
}

// Takes over the staging folder and removes it on success and on failure, so the caller must not
// use it afterwards. Files moved before a failure stay in the destination.
ToolResult move_staged_files(const fs::path& staging, const fs::path& destination, ExtractTally& tally) {
  std::optional<std::string> failure;
  const int dest_fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dest_fd < 0) failure = errno_text(errno);
  // Holding -1 after a failed open is harmless, because the destructor skips negative descriptors.
  // The walk is then skipped too, and only the staging cleanup runs.
  DirFd dest(dest_fd);
  const std::string root = staging.native();
  const bool skip_insure_when_new = new_targets_need_no_insure(destination);
  if (!failure) {
    walk_tree(root, {}, [&](const WalkEntry& entry) {
      if (entry.type != EntryType::file) return WalkStep::next;
      // Cuts the staging root and the slash after it, so "<staging>/a/b.txt" becomes "a/b.txt".
      const std::string relative = entry.path.substr(root.size() + 1);
      auto parts = safe_parts(relative);
      if (!parts) return WalkStep::next;
      const std::vector<std::string> folders(parts->begin(), parts->end() - 1);
      auto dir = open_confined_dir(dest.get(), folders);
      // The destination can hold links that the staging folder did not, so folders and the leaf
      // are checked again here. An ordinary system error keeps its own text; a link or a file in
      // the way is reported as an unsafe path.
      if (!dir || is_link_at(dir->get(), parts->back())) {
        failure =
            !dir && !dir.error().unsafe ? dir.error().text : std::string(kUnsafeName) + base::lossy_utf8(relative);
        return WalkStep::stop;
      }
      const fs::path target = destination / relative;
      const std::string staged = entry.path;
      // The staging folder lies in the destination: its finished files move by a rename alone.
      const auto rename_in = [&](const fs::path&) -> std::expected<void, base::Failure> {
        if (::renameat(AT_FDCWD, staged.c_str(), dir->get(), parts->back().c_str()) == 0) return {};
        return std::unexpected(errno_text(errno));
      };
      struct stat st {};
      // The default value is a success holding an empty optional, so a plain rename that works
      // leaves it untouched and no backup is noted.
      std::expected<std::optional<std::string>, base::Failure> written;
      if (skip_insure_when_new && ::fstatat(dir->get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT) {
        if (auto moved = rename_in(target); !moved) written = std::unexpected(moved.error());
      } else {
        written = write_insured(target, "extract_archive", rename_in, WriteKind::moved_in);
      }
      if (!written) {
        failure = written.error();
        return WalkStep::stop;
      }
      tally.note_backup(target, *written);
      ++tally.files_written;
      return WalkStep::next;
    });
  }
  // The removal has its own error variable that nobody reads: a leftover staging folder neither
  // turns a finished move into a failure nor hides the first error.
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  if (failure) return std::unexpected(*failure);
  return tally.reply();
}

// The count is known for ZIP, whose directory is read up front, and absent where entries arrive
// one after another.
std::string entry_limit_message(std::uint64_t limit, std::optional<std::uint64_t> count) {
  std::string text = "Архив не распакован: в нём больше " + group_thousands(limit) + " записей";
  if (count) text += " (в нём " + group_thousands(*count) + ")";
  return text +
         ". Это предел распаковки — он защищает диск от архивов-бомб; обычные архивы в него укладываются. Ничего не "
         "распаковано. Если архив нужен целиком, человек может распаковать его своим архиватором.";
}

// A destination is passed when files are already in place, and the text then says so; without one
// it says that nothing was unpacked.
std::string size_limit_message(std::uint64_t limit, std::optional<std::string> destination) {
  constexpr std::uint64_t kGiB = 1ULL << 30, kMiB = 1ULL << 20;
  std::string size;
  // Whole GiB limits are shown in ГБ, limits under 1 MiB in bytes and the rest in МБ, rounded up:
  // 2 GiB gives 2 ГБ, 1.5 GiB gives 1536 МБ, and 1572864 bytes (1.5 MiB) gives 2 МБ.
  if (limit >= kGiB && limit % kGiB == 0)
    size = group_thousands(limit / kGiB) + " ГБ";
  else if (limit < kMiB)
    size = group_thousands(limit) + " байт";
  else
    size = group_thousands((limit + kMiB - 1) / kMiB) + " МБ";
  const std::string tail = destination
                               ? " Часть файлов уже распакована в " + *destination + " — недописанный файл удалён."
                               : std::string(" Ничего не распаковано.");
  return "Архив не распакован: распакованные файлы заняли бы больше " + size +
         ". Это предел распаковки — он защищает диск от архивов-бомб, которые из маленького файла разворачиваются в "
         "терабайты." +
         tail + " Если архив нужен целиком, человек может распаковать его своим архиватором.";
}

std::expected<Json, ToolError> extract_archive(const Json& args, const ExtractOptions& options) {
  auto archive = required_path_arg(args, "path");
  if (!archive) return std::unexpected(archive.error());
  auto destination = required_path_arg(args, "destination");
  if (!destination) return std::unexpected(destination.error());
  struct stat st {};
  if (::stat(archive->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(ToolError("Архив не найден: " + path_text(*archive), ToolCode::not_found));
  }
  // The store guard comes before the folders are created, so a refused destination leaves nothing
  // new on disk.
  if (auto allowed = guard_store_on_create(*destination); !allowed) return std::unexpected(allowed.error());
  std::error_code error;
  fs::create_directories(*destination, error);
  if (error) return std::unexpected(base::os_error_text(error));
  const std::string extension = file_extension(last_component(*archive));
  ExtractTally tally;
  tally.destination = path_text(*destination);
  if (extension == "zip") {
    const int fd = ::open(destination->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    DirFd dest(fd);
    return extract_zip(*archive, *destination, dest.get(), options, tally);
  }
  if (extension == "7z") {
    auto staging = make_staging_folder(*destination);
    if (!staging) return std::unexpected(staging.error());
    std::vector<std::string> skipped;
    auto unpacked = extract_7z(*archive, *staging, options, skipped);
    if (!unpacked) {
      // A failed 7z unpack drops the whole staging folder, so the destination gets none of its
      // files. The result of the removal is ignored in favour of the unpack error.
      fs::remove_all(*staging, error);
      return std::unexpected(unpacked.error());
    }
    // Skipped names enter the tally only after a complete unpack, just before the move that builds
    // the reply from it.
    for (const auto& name : skipped) tally.note_skipped(name);
    return move_staged_files(*staging, *destination, tally);
  }
  if (extension == "rar") return find_unpacker(*archive, *destination, options);
  return std::unexpected("Формат архива ." + extension +
                         " не поддерживается: ZIP, 7z и RAR (через установленный WinRAR или 7-Zip)");
}

// Runs with the default limits and hands on the caller's cancel token, which is kept as a pointer
// and must outlive the call.
std::expected<Json, ToolError> extract_archive(const Json& args, const CancelToken* cancel) {
  ExtractOptions options;
  options.cancel = cancel;
  return extract_archive(args, options);
}

}  // namespace nivora::tools::files
