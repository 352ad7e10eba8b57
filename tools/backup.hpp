// The backup store: every file a tool overwrites, moves or deletes is first put here, with a journal of copies.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/failure.hpp"
#include "tools/tool_reply.hpp"

namespace nivora::tools {

inline constexpr std::string_view kStoreUnavailable =
    "Каталог резервных копий недоступен — операция отменена, чтобы не потерять данные";

// One line of journal.jsonl, written with the keys in this order.
struct BackupEntry {
  std::string id;
  std::int64_t created_at = 0;  // UTC seconds
  std::string operation;
  std::string original_path;
  std::string kind;  // "file" or "directory"
  std::uint64_t bytes = 0;
};

// The store folder (`backups` in the data folder).
struct BackupStore {
  std::filesystem::path root;
  [[nodiscard]] std::filesystem::path journal() const { return root / "journal.jsonl"; }
};

// The store, created on demand; nothing when the data folder cannot be had.
[[nodiscard]] std::optional<BackupStore> find_backup_store();

// The file-system operations the store moves and copies with. Tests replace them to inject
// failures that cannot be provoked otherwise (CI runs as root).
struct BackupFs {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> copy_file;
  // Removes a file, a link or a whole tree.
  std::function<std::error_code(const std::filesystem::path& path)> remove_all;
};
[[nodiscard]] BackupFs& backup_fs();
// Puts the given operations in place for its lifetime.
class ScopedBackupFs {
 public:
  explicit ScopedBackupFs(BackupFs replacement);
  ~ScopedBackupFs();
  ScopedBackupFs(const ScopedBackupFs&) = delete;
  ScopedBackupFs& operator=(const ScopedBackupFs&) = delete;

 private:
  BackupFs saved_;
};
[[nodiscard]] BackupFs real_backup_fs();

// The process-wide lock that serialises every read or change of the store.
[[nodiscard]] std::unique_lock<std::mutex> lock_backup_store();

// The longest backup id: a file name of the store's folder, within the 255 bytes of Linux file systems.
inline constexpr std::size_t kMaxBackupIdBytes = 255;

// A backup id taken from the journal is used as a file name only when it is one plain component.
[[nodiscard]] bool is_plain_backup_id(std::string_view id);

[[nodiscard]] std::optional<BackupEntry> parse_journal_line(std::string_view line);
[[nodiscard]] std::string journal_line(const BackupEntry& entry);
// The valid entries in line order; empty when the journal cannot be read.
[[nodiscard]] std::vector<BackupEntry> read_journal(const BackupStore& store);
// The same, but a journal that exists and cannot be read (or is not UTF-8) is an error, so that no
// rewrite can turn a read failure into an empty journal.
[[nodiscard]] std::expected<std::vector<BackupEntry>, base::Failure> read_journal_checked(const BackupStore& store);
[[nodiscard]] std::expected<void, base::Failure> journal_append(const BackupStore& store, const BackupEntry& entry);
[[nodiscard]] std::expected<void, base::Failure> journal_rewrite(const BackupStore& store,
                                                                 const std::vector<BackupEntry>& entries);

// "<local time>-<8 hex digits>-<name>"; the name is shortened (characters kept from its start, "…",
// its extension) when it has more than 64 characters or the id would exceed kMaxBackupIdBytes.
[[nodiscard]] std::string new_backup_id(const std::filesystem::path& path, std::int64_t now);
[[nodiscard]] std::expected<std::filesystem::path, base::Failure> backup_files_dir(const BackupStore& store);
[[nodiscard]] std::int64_t unix_now();

// Caller holds the lock. Drops copies older than 90 days, and over 2 GiB those older than 7 days.
void prune_backups(const BackupStore& store, std::int64_t now);

// Moves a file or folder into the store under a new id; the caller holds the lock.
[[nodiscard]] std::expected<BackupEntry, base::Failure> insure_path(const BackupStore& store,
                                                                    const std::filesystem::path& path,
                                                                    std::string_view operation, std::int64_t now);

// Before a tools-library writer overwrites `path`: moves the file into the store. No id when nothing
// (or a folder) is there.
[[nodiscard]] std::expected<std::optional<std::string>, base::Failure> insure_file(const std::filesystem::path& path,
                                                                                   std::string_view operation);

using CopyFallback = std::function<std::expected<void, base::Failure>(const std::filesystem::path& destination)>;
// Before an application action changes a file: copies it into the store (the file stays in place).
[[nodiscard]] std::expected<std::optional<std::string>, base::Failure> insure_before_change(
    const std::filesystem::path& path, std::string_view operation, const CopyFallback& copy_fallback = {});

// Writes the file at `path`, creating it or truncating it in place when it exists.
using FileWriter = std::function<std::expected<void, base::Failure>(const std::filesystem::path& path)>;

// What a writer puts at the path: new content for the file there, or another file moved in by name.
enum class WriteKind { content, moved_in };

// The file a chain of symbolic links leads to (the path itself when it is no link); for a link whose
// target is missing, the name the new file gets there.
[[nodiscard]] std::filesystem::path follow_links(const std::filesystem::path& path);

// What every writer of the tools library uses: insure the file, then `write`; when the write fails,
// the original is put back, so a failed tool never leaves the user's file only in the store. Success
// gives the backup id (none for a new file).
// New content keeps what the file was: its mode, and its owner and group where the process may set
// them (set-id bits only with their owner). A file with other hard links is copied into the store
// and written in place, so every name sees the new content; any other file is moved into the store.
[[nodiscard]] std::expected<std::optional<std::string>, base::Failure> write_insured(
    const std::filesystem::path& path, std::string_view operation, const FileWriter& write,
    WriteKind kind = WriteKind::content);

// For a FileWriter that writes through a finished file beside the target: puts `staged` at `path` by
// renaming it over the name, or, when `path` is still a file with other hard links (write_insured
// writes those in place), copies its content into that file and removes `staged`.
[[nodiscard]] std::expected<void, base::Failure> replace_with_staged(const std::filesystem::path& staged,
                                                                     const std::filesystem::path& path);

// Folder tree copy that keeps symbolic links as links; the first failure stops it.
[[nodiscard]] std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Store protection.
[[nodiscard]] std::string path_compare_key(std::string_view text);
[[nodiscard]] std::vector<std::string> path_key_variants(const std::filesystem::path& path);
[[nodiscard]] bool store_contains(const std::filesystem::path& path, const std::filesystem::path& container);
[[nodiscard]] std::string backup_size_text(std::uint64_t bytes);
[[nodiscard]] base::Failure backup_store_refusal(const BackupStore& store);
[[nodiscard]] std::expected<void, base::Failure> refuse_store_source(const BackupStore& store,
                                                                     const std::filesystem::path& path);
[[nodiscard]] std::expected<void, base::Failure> guard_store_on_move(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, base::Failure> guard_store_on_create(const std::filesystem::path& path);
// "Файл <path> помечен «только для чтения» — <action> нельзя. …"
[[nodiscard]] base::Failure read_only_message(const std::filesystem::path& path, std::string_view action);
// True for a file (not a folder) without any write permission bit.
[[nodiscard]] bool is_read_only_file(const std::filesystem::file_status& status);

}  // namespace nivora::tools
