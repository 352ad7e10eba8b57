// The backup store: journal, ids, insuring by move or copy, pruning, and the store's protection texts.
#include "tools/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "tools/data_folder.hpp"
#include "tools/paths.hpp"
#include "tools/workspace_guard.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// An entry aged exactly this many seconds is still kept, since prune_backups compares with <=. The
// two periods and the size limit are also spelled out in the Russian texts of backup_store_refusal
// and refuse_store_source, so a change here needs the same change there.
constexpr std::int64_t kKeepSeconds = 7'776'000;        // 90 days
constexpr std::int64_t kOverSizeKeepSeconds = 604'800;  // 7 days
constexpr std::uint64_t kSizeLimit = 2'147'483'648ull;  // 2 GiB

// Serialises changes to the journal and the copies within this process. It is a plain std::mutex,
// so a thread that already holds it must not lock again: insure_path, prune_backups and drop_entry
// take no lock themselves and rely on the caller having it.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& fs_mutex() {
  static std::mutex m;
  return m;
}

BackupFs& current_fs() {
  static BackupFs fs_ops = real_backup_fs();
  return fs_ops;
}

// The random part keeps apart two ids made in the same second for files of the same name. Each
// thread has its own generator, so no lock is needed. The result is padded to eight digits: 0x1f
// gives "0000001f".
std::string random_hex8() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rng() & 0xffffffffu));
  return buf;
}

// UTF-8 characters of a text, each as its own byte string.
std::vector<std::string_view> utf8_chars(std::string_view s) {
  // The views point into the caller's text, which must stay alive and unchanged while they are
  // used.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = base::utf8_char_at(s, i).length;
    out.push_back(s.substr(i, length));
    i += length;
  }
  return out;
}

// Falls back to the plain number of seconds when the time cannot be converted or the formatted
// text is empty or does not fit the buffer, so the caller gets a usable id prefix in any case.
std::string local_stamp(std::int64_t seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[64];
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return std::to_string(seconds);
  return buf;
}

// Looks at the path itself without following a final symbolic link, so a link is insured as a link
// and a dangling link still counts as existing.
fs::file_status own_status(const fs::path& path, std::error_code& ec) {
  return fs::symlink_status(path, ec);
}

bool is_folder(const fs::file_status& st) {
  return fs::is_directory(st) && !fs::is_symlink(st);
}

// Adds up the sizes of the files below the root for the journal's "bytes". Entries that cannot be
// read are passed over and a failed step ends the walk, so the sum may come out lower than the
// real size but the insuring goes on.
std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const auto st = it->symlink_status(e2);
    // Links are left out because file_size would follow them and count content that lies
    // elsewhere.
    if (e2 || fs::is_directory(st) || fs::is_symlink(st)) continue;
    const auto size = it->file_size(e2);
    if (!e2) total += size;
  }
  return total;
}

// Reads the whole journal, removes the entry and writes the rest back. The caller must hold the
// store lock, or a line appended between the read and the write would be lost. A failure is
// ignored: the stale line then stays.
void drop_entry(const BackupStore& store, std::string_view id) {
  // Only after a read that worked: a failed read must never become an empty journal.
  auto entries = read_journal_checked(store);
  if (!entries) return;
  std::erase_if(*entries, [&](const BackupEntry& e) { return e.id == id; });
  (void)journal_rewrite(store, *entries);
}

// Turns "/" into an empty string. store_contains still works with that as a container, because
// every absolute key starts with the empty text and has "/" at position 0.
std::string strip_trailing_slashes(std::string key) {
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

// The operations report failure through the returned error code, where a true value means failure.
// Removing a path that does not exist counts as success, which lets the cleanup paths call
// remove_all without checking first.
BackupFs real_backup_fs() {
  BackupFs ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ops.copy_file = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Overwriting lets a copy land on a destination that already exists instead of failing.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec;
  };
  ops.remove_all = [](const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
  };
  return ops;
}

BackupFs& backup_fs() {
  return current_fs();
}

// Swaps the process-wide operations and keeps the previous ones for the destructor. Nested scopes
// must therefore end in reverse order, or an outer set would be restored over an inner one that is
// still in use.
ScopedBackupFs::ScopedBackupFs(BackupFs replacement) {
  std::lock_guard lock(fs_mutex());
  saved_ = std::exchange(current_fs(), std::move(replacement));
}

ScopedBackupFs::~ScopedBackupFs() {
  std::lock_guard lock(fs_mutex());
  current_fs() = std::move(saved_);
}

// Having no store is an ordinary result here. The insuring functions turn it into an error, while
// the guards at the end take it to mean that there is nothing to protect.
std::optional<BackupStore> find_backup_store() {
  auto root = data_subdir("backups");
  if (!root) return std::nullopt;
  return BackupStore{*root};
}

std::unique_lock<std::mutex> lock_backup_store() {
  return std::unique_lock(store_mutex());
}

// The id gets joined to the `files` folder and may then be deleted recursively. "." would name
// that folder itself and ".." the store root, which is why both are refused along with anything
// containing a slash.
bool is_plain_backup_id(std::string_view id) {
  // One name in `files`: on Linux only "/" and NUL separate or end names; a backslash is an
  // ordinary character of names such as "a\b.txt", whose ids must stay usable.
  return !id.empty() && id != "." && id != ".." && id.size() <= kMaxBackupIdBytes &&
         id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Accepts an object with the six named keys, where extra keys are ignored, or an array of exactly
// six values in the order of kKeys. Anything malformed gives nullopt, so the reader can skip one
// line without giving up the journal.
std::optional<BackupEntry> parse_journal_line(std::string_view line) {
  bool duplicate = false;
  std::set<std::string> seen;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The JSON library would silently let one of two equal keys win, so repeats are caught while
    // parsing. Depth 1 means the keys of the outer object: {"id":"a","id":"b"} is rejected, while
    // repeats inside a nested value are not looked at.
    if (depth == 1 && event == Json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // checks.
  Json value = Json::parse(line.begin(), line.end(), callback, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  const Json* fields[6] = {};
  static constexpr const char* kKeys[6] = {"id", "created_at", "operation", "original_path", "kind", "bytes"};
  if (value.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) return std::nullopt;
      fields[i] = &*it;
    }
  } else if (value.is_array() && value.size() == 6) {
    for (int i = 0; i < 6; ++i) fields[i] = &value[static_cast<std::size_t>(i)];
  } else {
    return std::nullopt;
  }
  for (int i : {0, 2, 3, 4}) {
    if (!fields[i]->is_string()) return std::nullopt;
  }
  BackupEntry e;
  // The parser stores non-negative integers as unsigned and negative ones as signed, so this
  // branch takes times before 1970 and the next one the usual times. A value above INT64_MAX or a
  // fraction such as 1.5 is refused.
  if (fields[1]->is_number_integer() && !fields[1]->is_number_unsigned()) {
    e.created_at = fields[1]->get<std::int64_t>();
  } else if (fields[1]->is_number_unsigned() && fields[1]->get<std::uint64_t>() <= INT64_MAX) {
    e.created_at = static_cast<std::int64_t>(fields[1]->get<std::uint64_t>());
  } else {
    return std::nullopt;
  }
  // Refuses negative and fractional sizes, which could not be added to the unsigned totals.
  if (!fields[5]->is_number_unsigned()) return std::nullopt;
  e.bytes = fields[5]->get<std::uint64_t>();
  e.id = fields[0]->get<std::string>();
  e.operation = fields[2]->get<std::string>();
  e.original_path = fields[3]->get<std::string>();
  e.kind = fields[4]->get<std::string>();
  return e;
}

// Keys are written in this fixed order. The dump has no indentation and escapes line breaks inside
// strings, so an entry stays on one line even when its path contains a newline; the line-based
// reader depends on that.
std::string journal_line(const BackupEntry& e) {
  nlohmann::ordered_json out;
  out["id"] = e.id;
  out["created_at"] = e.created_at;
  out["operation"] = e.operation;
  out["original_path"] = e.original_path;
  out["kind"] = e.kind;
  out["bytes"] = e.bytes;
  // Bytes that are not valid UTF-8 are replaced instead of making dump throw.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Separates "no journal yet", which is an empty list, from "could not be read", which is an error.
// Code that writes the journal back must use this version, since taking a failed read for an empty
// list would erase the records of existing copies.
std::expected<std::vector<BackupEntry>, base::Failure> read_journal_checked(const BackupStore& store) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(store.journal(), ec))) return std::vector<BackupEntry>{};
  std::ifstream in(store.journal(), std::ios::binary);
  if (!in) return std::unexpected("Журнал копий недоступен: " + store.journal().string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad() || (!in.eof() && in.fail() && buf.tellp() > 0)) {
    return std::unexpected("Журнал копий недоступен: " + store.journal().string());
  }
  const std::string text = buf.str();
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("Журнал копий не в UTF-8"));
  std::vector<BackupEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that does not parse is skipped, so one damaged record does not hide the others.
    // Rewriting from this result leaves such lines out of the journal.
    if (auto entry = parse_journal_line(line)) out.push_back(std::move(*entry));
    start = end + 1;
  }
  return out;
}

// For display and totals: an unreadable journal looks the same as an empty one, so the result must
// not be written back.
std::vector<BackupEntry> read_journal(const BackupStore& store) {
  return read_journal_checked(store).value_or(std::vector<BackupEntry>{});
}

// Adds one line at the end without reading the rest. Both the write and the close are checked,
// because buffered data may fail to reach the disk only when the file is closed.
std::expected<void, base::Failure> journal_append(const BackupStore& store, const BackupEntry& entry) {
  const std::string line = journal_line(entry) + "\n";
  std::FILE* f = std::fopen(store.journal().c_str(), "ab");
  if (f == nullptr)
    return std::unexpected("Журнал копий недоступен: " + base::os_error_text({errno, std::system_category()}));
  const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  const int err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed)
    return std::unexpected("Журнал копий недоступен: " + base::os_error_text({err, std::system_category()}));
  return {};
}

// Replaces the whole journal, so the caller must pass every entry that is to survive. An empty
// list gives an empty file.
std::expected<void, base::Failure> journal_rewrite(const BackupStore& store, const std::vector<BackupEntry>& entries) {
  std::string buffer;
  for (const auto& e : entries) buffer += journal_line(e) + "\n";
  if (auto written = base::write_file_durably(store.journal(), buffer); !written) {
    return std::unexpected(base::os_error_text(written.error()));
  }
  return {};
}

// Builds "date-time-random-name", for example "20240131-142530-0000001f-report.docx". The id
// serves both as the journal key and as the name of the copy in `files`, so it has to be a valid
// single file name within kMaxBackupIdBytes.
std::string new_backup_id(const fs::path& path, std::int64_t now) {
  std::string name = base::lossy_utf8(path.filename().native());
  if (name.empty() || name == "." || name == "..") {
    // A path ending in a separator has its name one step up.
    const auto trimmed = path.parent_path().filename().native();
    // For "/docs/plan/" the last component is empty and the parent's name "plan" is taken. Paths
    // such as "/" or ".." give no usable name and become "file".
    name = path.native().ends_with('/') && !trimmed.empty() && trimmed != ".." ? base::lossy_utf8(trimmed) : "file";
  }
  std::string prefix = local_stamp(now, "%Y%m%d-%H%M%S") + "-" + random_hex8() + "-";
  const auto chars = utf8_chars(name);
  // The id is a file name in `files`: a name long in bytes (many multi-byte characters, or bytes
  // that became replacement characters) is shortened further until the whole id fits the limit.
  const std::size_t byte_budget = kMaxBackupIdBytes - prefix.size();
  // The first test keeps names readable, the second keeps them legal. A 70-character name ending
  // in ".docx" becomes its first 48 characters, an ellipsis and ".docx"; a shorter name of
  // multi-byte characters may be cut earlier by the byte budget.
  if (chars.size() > 64 || name.size() > byte_budget) {
    std::optional<std::string> ext;
    const auto dot = name.rfind('.');
    // A dot at position 0 marks a hidden file, not an extension, so ".bashrc" has none. Endings
    // longer than 12 characters are dropped too, as they would use up the room meant for the name.
    if (dot != std::string::npos && dot != 0) ext = name.substr(dot + 1);
    if (ext && utf8_chars(*ext).size() > 12) ext.reset();
    static constexpr std::string_view kEllipsis = "…";
    const std::size_t tail = kEllipsis.size() + (ext ? ext->size() + 1 : 0);
    std::string shortened;
    for (std::size_t i = 0; i < std::min<std::size_t>(48, chars.size()); ++i) {
      // Counts the ellipsis (3 bytes in UTF-8) and the extension in advance. Stopping between
      // whole characters keeps the shortened name valid UTF-8.
      if (shortened.size() + chars[i].size() + tail > byte_budget) break;
      shortened += chars[i];
    }
    shortened += kEllipsis;
    if (ext) shortened += "." + *ext;
    // The views in `chars` point into the old name, so it may be replaced only now, after their
    // last use.
    name = std::move(shortened);
  }
  return prefix + name;
}

std::expected<fs::path, base::Failure> backup_files_dir(const BackupStore& store) {
  const fs::path dir = store.root / "files";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Хранилище копий недоступно: " + base::os_error_text(ec));
  return dir;
}

// Removes copies by age first and then, if the rest is still above the size limit, by size. The
// caller must hold the store lock. Any failure to read the journal or reach the folder ends the
// pruning quietly, so the insuring that triggered it still succeeds.
void prune_backups(const BackupStore& store, std::int64_t now) {
  auto read = read_journal_checked(store);
  if (!read) return;
  std::vector<BackupEntry> kept;
  std::vector<BackupEntry> removed;
  for (auto& e : *read) (now - e.created_at <= kKeepSeconds ? kept : removed).push_back(std::move(e));
  std::uint64_t total = 0;
  for (const auto& e : kept) total += e.bytes;
  if (total > kSizeLimit) {
    // Oldest first, so that the size limit costs the oldest copies. Entries of the same second
    // keep their journal order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const BackupEntry& a, const BackupEntry& b) { return a.created_at < b.created_at; });
    std::vector<BackupEntry> still;
    for (auto& e : kept) {
      // Copies of the last 7 days stay even if they alone exceed the limit. With 1.5 GiB from 30
      // days ago and 1.5 GiB from 3 days ago, the first goes, the total falls to 1.5 GiB and the
      // removal stops.
      if (total <= kSizeLimit || now - e.created_at <= kOverSizeKeepSeconds) {
        still.push_back(std::move(e));
      } else {
        total -= e.bytes;
        removed.push_back(std::move(e));
      }
    }
    kept = std::move(still);
  }
  // Without anything to remove the journal is left as it is, which spares a rewrite on most
  // insuring calls.
  if (removed.empty()) return;
  auto files = backup_files_dir(store);
  if (!files) return;
  for (const auto& e : removed) {
    // The id was read from a file on disk, and one with a slash or ".." would make the recursive
    // removal act outside `files`. Such an entry just loses its journal line.
    if (is_plain_backup_id(e.id)) (void)backup_fs().remove_all(*files / e.id);
  }
  (void)journal_rewrite(store, kept);
}

// Copies a folder recursively, with links recreated as links and not followed. It stops at the
// first failed copy and leaves what was copied so far; the caller has to remove that partial
// result.
std::error_code copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return ec;
  for (fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec), end; it != end;
       it.increment(ec)) {
    if (ec) return ec;
    std::error_code e2;
    const auto st = it->symlink_status(e2);
    if (e2) continue;
    // Lexical: resolving would follow the links that are to be copied as links.
    const fs::path target = to / it->path().lexically_relative(from);
    if (fs::is_symlink(st)) {
      fs::create_directories(target.parent_path(), e2);
      if (!e2) fs::copy_symlink(it->path(), target, e2);
    } else if (fs::is_directory(st)) {
      fs::create_directories(target, e2);
    } else {
      fs::create_directories(target.parent_path(), e2);
      if (!e2) e2 = backup_fs().copy_file(it->path(), target);
    }
    if (e2) return e2;
  }
  return ec;
}

// Takes the path out of its place and into the store, so after success nothing is left at `path`.
// Works for files, links and whole folders. The caller must hold the store lock and have checked
// that the path does not lie in the store.
std::expected<BackupEntry, base::Failure> insure_path(const BackupStore& store, const fs::path& path,
                                                      std::string_view operation, std::int64_t now) {
  std::error_code ec;
  const auto st = own_status(path, ec);
  if (ec || !fs::exists(st)) {
    // Fills in a reason when the status says "not there" without an error code, so the message
    // below has a cause to show.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(base::or_kind("Не удалось прочитать " + path_text(path) + ": " + base::os_error_text(ec),
                                         base::FailureKind::read));
  }
  BackupEntry entry;
  entry.id = new_backup_id(path, now);
  entry.created_at = now;
  entry.operation = std::string(operation);
  entry.original_path = path_text(path);
  const bool folder = is_folder(st);
  entry.kind = folder ? "directory" : "file";
  if (folder) {
    entry.bytes = tree_bytes(path);
  } else if (fs::is_symlink(st)) {
    // A link's own size is the length of the target text it holds; file_size would measure the
    // file it leads to.
    struct stat raw {};
    entry.bytes = ::lstat(path.c_str(), &raw) == 0 ? static_cast<std::uint64_t>(raw.st_size) : 0;
  } else {
    entry.bytes = fs::file_size(path, ec);
    if (ec) entry.bytes = 0;
  }
  auto files = backup_files_dir(store);
  if (!files) return std::unexpected(files.error());
  const fs::path dest = *files / entry.id;
  // The line is written before anything moves. If the process ends in between, the journal names a
  // copy that does not exist, which is milder than a file that has vanished into the store with no
  // record of its origin.
  if (auto appended = journal_append(store, entry); !appended) return std::unexpected(appended.error());

  // Takes back the line appended above. To be used only while the source is still whole, since
  // afterwards no record of the copy remains.
  auto fail = [&](base::Failure reason) -> std::expected<BackupEntry, base::Failure> {
    drop_entry(store, entry.id);
    return std::unexpected(std::move(reason));
  };

  // A true value is an error code, so this block runs when the rename failed.
  if (backup_fs().rename(path, dest)) {
    // Another volume or a file in use: copy, then remove the source.
    std::error_code copy_ec;
    if (folder) {
      copy_ec = copy_tree(path, dest);
    } else if (fs::is_symlink(st)) {
      fs::copy_symlink(path, dest, copy_ec);
    } else {
      copy_ec = backup_fs().copy_file(path, dest);
    }
    // The source has not been touched yet, so the partial copy and its journal line can both go.
    if (copy_ec) {
      (void)backup_fs().remove_all(dest);
      return fail("Не удалось застраховать " + path_text(path) + ": " + base::os_error_text(copy_ec));
    }
    if (auto remove_ec = backup_fs().remove_all(path)) {
      std::error_code gone_ec;
      // A single file whose removal failed and which still exists is complete, so the copy is
      // redundant. A folder may have lost part of its content before the failure, so it is never
      // treated as whole.
      const bool source_whole = !folder && fs::exists(own_status(path, gone_ec));
      const std::string reason = path_text(path) + " занят другой программой: " + base::os_error_text(remove_ec);
      if (source_whole) {
        (void)backup_fs().remove_all(dest);
        return fail(base::Failure(reason, base::FailureKind::locked));
      }
      // Part of the source (or all of it) is already gone: the copy is the only one left, so it
      // stays in the store with its journal line.
      return std::unexpected(
          base::Failure(reason + "; удалённое сохранено в резервной копии " + entry.id, base::FailureKind::locked));
    }
  }
  // The entry just made has age 0 and is therefore kept by this pruning, however large it is.
  prune_backups(store, now);
  return entry;
}

base::Failure read_only_message(const fs::path& path, std::string_view action) {
  return base::refused("Файл " + path_text(path) + " помечен «только для чтения» — " + std::string(action) +
                       " нельзя. Сохраните результат отдельной копией рядом или снимите защиту с файла и повторите.");
}

// Asks whether all three write bits are missing, not whether this process could write: 0444 is
// read-only, 0644 is not. A link's own mode says nothing about its target, so links are excluded
// like folders.
bool is_read_only_file(const fs::file_status& status) {
  if (is_folder(status) || fs::is_symlink(status)) return false;
  return (status.permissions() & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) ==
         fs::perms::none;
}

// Moves the file into the store, leaving the name free for a new one. There are three outcomes: an
// error, success with an id, or success with an empty optional when the path is missing or is a
// folder and there was nothing to insure.
std::expected<std::optional<std::string>, base::Failure> insure_file(const fs::path& path, std::string_view operation) {
  auto store = find_backup_store();
  if (!store) return std::unexpected(std::string(kStoreUnavailable));
  if (store_contains(path, store->root)) return std::unexpected(backup_store_refusal(*store));
  std::error_code ec;
  const auto st = own_status(path, ec);
  if (ec || !fs::exists(st) || is_folder(st)) return std::optional<std::string>{};
  // The move needs write permission on the folder, not on the file, so it would succeed on a
  // read-only file. The protection has to be checked explicitly.
  if (is_read_only_file(st)) return std::unexpected(read_only_message(path, "изменять его"));
  auto lock = lock_backup_store();
  auto entry = insure_path(*store, path, operation, unix_now());
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::optional<std::string>{entry->id};
}

// Copies the file and leaves the original in place, for changes made to the file itself. An empty
// optional has the same meaning as in insure_file. Unlike that function it does not check the
// read-only mark, so a caller that cares must do so.
std::expected<std::optional<std::string>, base::Failure> insure_before_change(const fs::path& path,
                                                                              std::string_view operation,
                                                                              const CopyFallback& copy_fallback) {
  auto store = find_backup_store();
  if (!store) return std::unexpected(std::string(kStoreUnavailable));
  if (store_contains(path, store->root)) return std::unexpected(backup_store_refusal(*store));
  auto lock = lock_backup_store();
  std::error_code ec;
  const auto st = own_status(path, ec);
  if (ec || !fs::exists(st) || is_folder(st)) return std::optional<std::string>{};
  const auto now = unix_now();
  const std::string id = new_backup_id(path, now);
  auto files = backup_files_dir(*store);
  if (!files) return std::unexpected(files.error());
  const fs::path dest = *files / id;
  // Here the copy comes before the journal line: the original stays where it is, so a failed copy
  // needs no record and no line has to be taken back.
  if (auto copy_ec = backup_fs().copy_file(path, dest)) {
    std::string reason = base::os_error_text(copy_ec);
    bool made = false;
    // The fallback, if given, gets a second chance to produce the copy at `dest`. Should it fail
    // as well, its reason replaces the system's.
    if (copy_fallback) {
      auto fallback = copy_fallback(dest);
      made = fallback.has_value();
      if (!made) reason = fallback.error();
    }
    if (!made) {
      (void)backup_fs().remove_all(dest);
      return std::unexpected("Не удалось застраховать " + path_text(path) + ": " + reason);
    }
  }
  BackupEntry entry{id, now, std::string(operation), path_text(path), "file", 0};
  // Measures the copy, not the original, because the fallback may have produced it.
  entry.bytes = fs::file_size(dest, ec);
  if (ec) entry.bytes = 0;
  if (auto appended = journal_append(*store, entry); !appended) return std::unexpected(appended.error());
  prune_backups(*store, now);
  return std::optional<std::string>{id};
}

namespace {

// Gives the written file at `path` the mode, owner and group of the file it replaced.
void keep_file_metadata(const fs::path& path, const struct stat& original) {
  // Does not follow a link at this name, and O_NONBLOCK keeps the open from hanging on a FIFO. The
  // second attempt, for writing, covers a file whose mode denies reading. All later calls use the
  // descriptor, so they act on the one file that was checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat now {};
  if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode)) {
    if (now.st_uid != original.st_uid || now.st_gid != original.st_gid) {
      // Only a privileged process may give a file away; the group alone may be allowed.
      if (::fchown(fd, original.st_uid, original.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), original.st_gid);
      (void)::fstat(fd, &now);
    }
    // The mode comes after the owner because changing the owner may clear the set-id bits. If an
    // original of mode 04755 belonged to another user and the owner could not be restored, the
    // file ends up as 0755.
    mode_t mode = original.st_mode & 07777;
    // Set-id bits belong to the original owner and group; another owner never gets them.
    if (now.st_uid != original.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
    if (now.st_gid != original.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
    (void)::fchmod(fd, mode);
  }
  ::close(fd);
}

// Copies the whole content of `from` over the file at `to`, in place (same inode).
std::expected<void, base::Failure> copy_content_in_place(const fs::path& from, const fs::path& to) {
  // The source is opened before the target is truncated, so a missing source leaves the target
  // untouched.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return std::unexpected(base::os_error_text({errno, std::system_category()}));
  // There is no O_CREAT: the target must already exist, and write_insured creates an empty one
  // when needed. Truncation happens at once, so a later failure leaves partial content and the
  // caller must still have the source.
  const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return std::unexpected(base::os_error_text({error, std::system_category()}));
  }
  std::vector<char> buffer(1 << 16);
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the rest is sent again from where it stopped. An
    // interrupted call is simply repeated.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = errno;
        break;
      }
      done += w;
    }
    if (error != 0) break;
  }
  ::close(in);
  // Closing can report a write error that was delayed until then; an earlier error takes
  // precedence.
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(base::os_error_text({error, std::system_category()}));
  return {};
}

// A file with other hard links: its copy goes into the store and the writer writes the file in
// place, so that the other names see the new content; a failed write gets the old content back.
std::expected<std::optional<std::string>, base::Failure> write_linked_in_place(const fs::path& path,
                                                                               std::string_view operation,
                                                                               const FileWriter& write,
                                                                               const struct stat& original) {
  auto store = find_backup_store();
  if (!store) return std::unexpected(std::string(kStoreUnavailable));
  if (store_contains(path, store->root)) return std::unexpected(backup_store_refusal(*store));
  std::error_code ec;
  // insure_before_change does not look at the read-only mark, so it is checked here to match what
  // insure_file does for files with a single name.
  if (is_read_only_file(own_status(path, ec))) return std::unexpected(read_only_message(path, "изменять его"));
  auto insured = insure_before_change(path, operation);
  if (!insured) return insured;
  if (!*insured) return write_insured(path, operation, write);  // it went away meanwhile
  // The writer runs without the store lock, since insure_before_change released it on return.
  // Holding it would block any writer that uses the store itself.
  auto written = write(path);
  if (written) {
    keep_file_metadata(path, original);
    return insured;
  }
  auto lock = lock_backup_store();
  auto files = backup_files_dir(*store);
  // If the old content is back in place, the copy and its journal line are no longer needed and
  // the caller sees just the writer's error. Otherwise the copy stays and the message below names
  // its id.
  if (files && copy_content_in_place(*files / **insured, path)) {
    keep_file_metadata(path, original);
    (void)backup_fs().remove_all(*files / **insured);
    drop_entry(*store, **insured);
    return std::unexpected(written.error());
  }
  return std::unexpected(written.error() + "; оригинал остался в резервной копии " + **insured);
}

}  // namespace

// Puts a finished staged file in place of `path`. On failure the staged file remains, so its
// content is not lost.
std::expected<void, base::Failure> replace_with_staged(const fs::path& staged, const fs::path& path) {
  struct stat st {};
  // A rename would give this name a new inode and leave the other hard links with the old content,
  // so the content is copied into the existing inode instead.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    if (auto copied = copy_content_in_place(staged, path); !copied) return copied;
    ::unlink(staged.c_str());
    return {};
  }
  // Replaces the target in one step: a reader sees either the old file or the new one. Both paths
  // must be on the same file system.
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    return std::unexpected(base::os_error_text({errno, std::system_category()}));
  }
  return {};
}

// Follows links in the last component and returns the first path that is not a link. For a
// dangling link that is the missing target, so a writer creates the target and the link starts to
// work.
fs::path follow_links(const fs::path& path) {
  fs::path at = path;
  // The bound ends a cycle of links; the path reached by then is returned although it is still a
  // link.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return at;
    // A relative target counts from the folder of the link: "/a/link" pointing to "b/c" gives
    // "/a/b/c".
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

// Insures the current file, runs the writer and puts the original back if the writer fails. The
// returned optional holds the backup id, or is empty if there was nothing to insure. When
// restoring fails too, the error names the copy that still holds the original.
std::expected<std::optional<std::string>, base::Failure> write_insured(const fs::path& given,
                                                                       std::string_view operation,
                                                                       const FileWriter& write, WriteKind kind) {
  // New content for a symbolic link goes to the file it leads to, and the link stays; a file moved
  // onto a link's name replaces the link, as a move does.
  const fs::path path = kind == WriteKind::content ? follow_links(given) : given;
  // Read before insuring, because insure_file moves the file away and its mode, owner and link
  // count could not be read at this path afterwards.
  struct stat original {};
  const bool had_file = ::lstat(path.c_str(), &original) == 0 && S_ISREG(original.st_mode);
  const bool replaces_file = kind == WriteKind::content && had_file;
  if (replaces_file && original.st_nlink > 1) return write_linked_in_place(path, operation, write, original);
  auto insured = insure_file(path, operation);
  if (!insured) return insured;
  auto written = write(path);
  if (written) {
    // The writer created a new file with default attributes, so it gets those of the old one. A
    // file moved onto this name keeps its own.
    if (replaces_file && *insured) keep_file_metadata(path, original);
    return insured;
  }
  if (!*insured) return std::unexpected(written.error());
  // Put the original back: move the copy home over what the writer left. A store on another file
  // system cannot be renamed from: the content is copied back into the file the writer left (its
  // truncation freed the room the original had, so this works on a full disk too).
  auto store = find_backup_store();
  // insure_file has already released the lock, so taking it again here does not deadlock.
  auto lock = lock_backup_store();
  if (store) {
    if (auto files = backup_files_dir(*store)) {
      const fs::path copy = *files / **insured;
      struct stat left {};
      // A folder or other special entry left by the writer would stop the rename or the copying
      // below, so it is cleared first. A regular file may stay, as both ways overwrite it.
      if (::lstat(path.c_str(), &left) == 0 && !S_ISREG(left.st_mode)) (void)backup_fs().remove_all(path);
      bool home = !backup_fs().rename(copy, path);
      // Copying content back suits a regular file only. An original that was a link stays in the
      // store, and the final message says so.
      if (!home && had_file) {
        if (::lstat(path.c_str(), &left) != 0) {
          // The writer left nothing, and copy_content_in_place needs an existing file. O_EXCL
          // refuses a name that has appeared meanwhile. Mode 0600 keeps the content private until
          // keep_file_metadata restores the original mode.
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
          if (fd >= 0) ::close(fd);
        }
        home = copy_content_in_place(copy, path).has_value();
        if (home) {
          keep_file_metadata(path, original);
          (void)backup_fs().remove_all(copy);
        }
      }
      if (home) {
        // The copy has left the store by the rename or the removal, so its line would point to
        // nothing.
        drop_entry(*store, **insured);
        return std::unexpected(written.error());
      }
    }
  }
  return std::unexpected(written.error() + "; оригинал остался в резервной копии " + **insured);
}

// Makes a text for comparing paths, not for opening them: case is lowered and backslashes become
// slashes. Names that differ only in case therefore compare equal, and store_contains refuses
// both.
std::string path_compare_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : base::utf8_decode(text)) {
    if (cp == '\\') cp = '/';
    base::utf8_append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  // Removes the Windows long-path prefixes: "\\?\UNC\Srv\Docs" becomes "//srv/docs" and
  // "\\?\C:\Data" becomes "c:/data". The UNC form must be tested first, because the shorter prefix
  // matches it too.
  if (out.starts_with("//?/unc/")) {
    out = "//" + out.substr(8);
  } else if (out.starts_with("//?/")) {
    out = out.substr(4);
  }
  return out;
}

// Gives the path as written and, if it differs, its resolved form. Comparing both catches a path
// that reaches the store by another spelling; if resolving fails, the written form alone is used.
std::vector<std::string> path_key_variants(const fs::path& path) {
  std::vector<std::string> keys{path_compare_key(path.native())};
  if (auto resolved = resolve_absolute_path(path.native())) {
    auto key = path_compare_key(resolved->native());
    if (key != keys.front()) keys.push_back(std::move(key));
  }
  return keys;
}

// True for the container itself and for anything below it, if any pairing of the two paths'
// variants matches.
bool store_contains(const fs::path& path, const fs::path& container) {
  for (const auto& p : path_key_variants(path)) {
    const auto pk = strip_trailing_slashes(p);
    for (const auto& c : path_key_variants(container)) {
      const auto ck = strip_trailing_slashes(c);
      // The slash after the prefix makes the match end at a component: "/data/backups/files" is
      // inside "/data/backups", but "/data/backups2" is not.
      if (pk == ck || (pk.size() > ck.size() && pk.starts_with(ck) && pk[ck.size()] == '/')) return true;
    }
  }
  return false;
}

// KB and MB are rounded up, so a single byte shows as "1 КБ" and only zero as "0 КБ". From 1 GiB
// on there is one decimal with a comma: 1,610,612,736 bytes give "1,5 ГБ".
std::string backup_size_text(std::uint64_t bytes) {
  if (bytes < 1'048'576ull) return std::to_string((bytes + 1023) / 1024) + " КБ";
  if (bytes < 1'073'741'824ull) return std::to_string((bytes + 1'048'575ull) / 1'048'576ull) + " МБ";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1'073'741'824.0);
  std::string text = buf;
  std::ranges::replace(text, '.', ',');
  return text + " ГБ";
}

// The count and size come from the journal, not from the disk, so an unreadable journal is shown
// as zero copies and the refusal still works.
base::Failure backup_store_refusal(const BackupStore& store) {
  const auto entries = read_journal(store);
  std::uint64_t size = 0;
  for (const auto& e : entries) size += e.bytes;
  return base::refused(
      "Это резервное хранилище НИВОРЫ (" + path_text(store.root) +
      "): копии файлов, которые она перезаписала или удалила; сейчас копий: " + std::to_string(entries.size()) +
      ", около " + backup_size_text(size) +
      ". Удалять, переносить и менять его файлы нельзя ни инструментами, ни командами (run_command с Remove-Item, "
      "del, rm и т. п.) — хранилище чистится само: копии старше 90 дней удаляются, а когда оно больше 2 ГБ, "
      "удаляются копии старше 7 дней. Если человек просит освободить место — скажи ему, сколько занимает "
      "хранилище и что оно освободится само. Вернуть файл из копии — restore_file_backup, список копий — "
      "list_file_backups.");
}

// Checks both directions: a path inside the store, and a folder that holds the store. The store
// root itself matches the first test and gets that message.
std::expected<void, base::Failure> refuse_store_source(const BackupStore& store, const fs::path& path) {
  if (store_contains(path, store.root)) return std::unexpected(backup_store_refusal(store));
  if (store_contains(store.root, path)) {
    return std::unexpected("Папка " + path_text(path) + " содержит резервное хранилище НИВОРЫ (" +
                           path_text(store.root) +
                           ") — удалить или перенести её целиком нельзя: копии поехали бы сами в себя. Действуй с её "
                           "содержимым по отдельности, не трогая хранилище; оно чистится само (копии старше 90 "
                           "дней, а сверх 2 ГБ — старше 7 дней).");
  }
  return {};
}

std::expected<void, base::Failure> guard_store_on_move(const fs::path& path) {
  auto store = find_backup_store();
  if (!store) return {};
  return refuse_store_source(*store, path);
}

// Checks just one direction, unlike the guard for moves: creating something in a folder that
// contains the store does not disturb the copies.
std::expected<void, base::Failure> guard_store_on_create(const fs::path& path) {
  auto store = find_backup_store();
  if (!store) return {};
  if (store_contains(path, store->root)) return std::unexpected(backup_store_refusal(*store));
  return {};
}

}  // namespace nivora::tools
