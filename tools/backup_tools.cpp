// The backup tools: deleting into the store, listing copies, restoring a copy over its original path.
#include "tools/backup_tools.hpp"

#include <algorithm>
#include <ctime>
#include <random>

#include "base/files.hpp"
#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/backup.hpp"
#include "tools/paths.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;

namespace {

// Puts deleted files into the backup store, lists what the store holds, and copies a stored item
// back to its original path. Each tool first asks for the store and stops with kStoreUnavailable
// when there is none, so nothing is removed or replaced without a place for its copy. The journal
// and the store folder are the shared state, and lock_backup_store is taken before a tool reads
// the journal or moves anything. The backup_id that a deletion returns or the listing shows is
// what a restore needs, together with the matching path.
std::string local_minutes(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buf[32];
  // A time that cannot be converted or formatted is shown as its plain number of seconds, so the
  // caller gets text either way.
  if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) {
    return std::to_string(seconds);
  }
  return buf;
}

std::string random_hex8() {
  // One generator per thread, seeded on that thread's first call, so concurrent callers share no
  // state and need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  char buf[9];
  // Zero padding keeps the length fixed: 0x1a2b gives "00001a2b", which with the terminating null
  // fills the nine bytes.
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rng()));
  return buf;
}

std::size_t list_limit(const Json& args) {
  if (!args.is_object()) return 20;
  auto it = args.find("limit");
  if (it == args.end()) return 20;
  // Clamped while still 64 bits wide, before the value becomes a size_t: 0 gives 1 and 500 gives
  // 100.
  if (it->is_number_unsigned()) return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, 100);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, 100));
  }
  // A negative integer, a fraction or anything else gives the default.
  return 20;
}

}  // namespace

std::expected<Json, ToolError> delete_file(const Json& args) {
  auto store = find_backup_store();
  if (!store) return std::unexpected(std::string(kStoreUnavailable));
  const auto now = unix_now();
  auto text = required_str_arg(args, "path");
  if (!text) return std::unexpected(text.error());
  auto path = absolute_path(*text);
  if (!path) return std::unexpected(path.error());
  if (auto refused = refuse_store_source(*store, *path); !refused) return std::unexpected(refused.error());
  std::error_code ec;
  // The status of the name itself, not of what a link points to, so a link with a missing target
  // can still be deleted.
  const auto st = fs::symlink_status(*path, ec);
  if (ec || !fs::exists(st)) return std::unexpected(ToolError("Не найдено: " + path_text(*path), ToolCode::not_found));
  if (is_read_only_file(st)) return std::unexpected(read_only_message(*path, "удалять его"));
  // Declared outside the block so that the lock is released before the reply is built.
  std::expected<BackupEntry, ToolError> entry;
  {
    auto lock = lock_backup_store();
    entry = insure_path(*store, *path, "delete_file", now);
  }
  if (!entry) return std::unexpected(entry.error());
  Json out = Json::object();
  out["deleted"] = entry->original_path;
  out["kind"] = entry->kind;
  out["backup_id"] = entry->id;
  out["note"] = "Перемещено в резервное хранилище; restore_file_backup вернёт на место";
  return out;
}

std::expected<Json, std::string> list_file_backups(const Json& args) {
  auto store = find_backup_store();
  if (!store) return std::unexpected(std::string(kStoreUnavailable));
  auto lock = lock_backup_store();
  // An unreadable journal gives an empty list here, not an error; this tool only reads, so nothing
  // can be lost by it.
  auto entries = read_journal(*store);
  if (args.is_object()) {
    // A path that is missing, not a string or only white space means no filter.
    if (auto it = args.find("path");
        it != args.end() && it->is_string() && !base::trim_unicode_space(it->get_ref<const std::string&>()).empty()) {
      auto path = absolute_path(it->get_ref<const std::string&>());
      if (!path) return std::unexpected(path.error());
      const auto key = path_compare_key(path_text(*path));
      // Both sides go through path_compare_key, so spellings that share a key count as the same
      // path.
      std::erase_if(entries, [&](const BackupEntry& e) { return path_compare_key(e.original_path) != key; });
    }
  }
  // Newest first; equal times with the later journal line first.
  std::reverse(entries.begin(), entries.end());
  // The sort must be stable to keep the reversed order among equal times: journal lines A(100),
  // B(200), C(200) become C, B, A and stay so.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.created_at > b.created_at; });
  // Counted after the path filter but before the limit: with 35 matches and no limit given, count
  // is 20 and total is 35.
  const std::size_t total = entries.size();
  const std::size_t limit = std::min(total, list_limit(args));
  Json items = Json::array();
  for (std::size_t i = 0; i < limit; ++i) {
    const auto& e = entries[i];
    Json item = Json::object();
    item["backup_id"] = e.id;
    item["path"] = e.original_path;
    item["operation"] = e.operation;
    item["kind"] = e.kind;
    item["bytes"] = e.bytes;
    item["time"] = local_minutes(e.created_at);
    items.push_back(std::move(item));
  }
  Json out = Json::object();
  out["backups"] = std::move(items);
  out["count"] = limit;
  out["total"] = total;
  return out;
}

// Works in an order that protects the file now at the target: the copy is fully prepared beside
// it, then the present file goes into the store, and only then is the copy renamed into place. The
// stored copy is read, not moved, so it remains in the store.
std::expected<WrittenFile, ToolError> restore_file_backup(const Json& args) {
  auto store = find_backup_store();
  if (!store) return std::unexpected(std::string(kStoreUnavailable));
  const auto now = unix_now();
  auto id = required_str_arg(args, "backup_id");
  if (!id) return std::unexpected(id.error());
  auto text = required_str_arg(args, "path");
  if (!text) return std::unexpected(text.error());
  auto given = absolute_path(*text);
  if (!given) return std::unexpected(given.error());

  // Held until the function returns, so no other holder of the lock can prune the copy between its
  // lookup and its use.
  auto lock = lock_backup_store();
  const auto entries = read_journal(*store);
  const auto found = std::ranges::find_if(entries, [&](const BackupEntry& e) { return e.id == *id; });
  if (found == entries.end() || !is_plain_backup_id(found->id)) {
    return std::unexpected("Резервная копия " + *id + " не найдена. Список — в list_file_backups");
  }
  // The registry knows only the path argument as the one written, while the target comes from the
  // journal entry, so the two have to agree.
  if (path_compare_key(found->original_path) != path_compare_key(path_text(*given))) {
    return std::unexpected("path не совпадает с файлом этой копии — она принадлежит " + found->original_path);
  }
  auto files = backup_files_dir(*store);
  if (!files) return std::unexpected(files.error());
  const fs::path copy = *files / found->id;
  std::error_code ec;
  const auto copy_status = fs::symlink_status(copy, ec);
  if (ec || !fs::exists(copy_status)) {
    return std::unexpected("Копия " + *id + " уже вытеснена при очистке хранилища и недоступна");
  }
  // The journal holds the path as text, with replacement characters for bytes that are no UTF-8;
  // the path given that reads the same is the file's own name.
  const fs::path target = path_text(*given) == found->original_path ? *given : fs::path{found->original_path};
  if (auto made = ensure_parent_dirs(target); !made) return std::unexpected(made.error());
  const bool folder = found->kind == "directory";
  // A sibling of the target, so that the final step can be a rename within one folder instead of a
  // second copy.
  const fs::path temporary = target.parent_path() / (".nivora-restore-" + random_hex8());
  std::error_code copy_ec;
  if (folder) {
    copy_ec = copy_tree(copy, temporary);
  } else if (fs::is_symlink(copy_status)) {
    // Recreates the link itself; copying through it would store the content of whatever it points
    // to.
    fs::copy_symlink(copy, temporary, copy_ec);
  } else {
    copy_ec = backup_fs().copy_file(copy, temporary);
  }
  if (copy_ec) {
    (void)backup_fs().remove_all(temporary);
    return std::unexpected("Не удалось достать копию из хранилища: " + base::os_error_text(copy_ec));
  }
  std::optional<std::string> replaced;
  // Moving the present item away also frees the name: a rename cannot put a folder over a file or
  // over a folder that has content.
  if (fs::exists(fs::symlink_status(target, ec))) {
    auto insured = insure_path(*store, target, "restore_file_backup", now);
    if (!insured) {
      (void)backup_fs().remove_all(temporary);
      return std::unexpected(insured.error());
    }
    replaced = insured->id;
  }
  // Unlike the earlier failures, this one keeps the temporary copy, and the message tells where it
  // is.
  if (auto rename_ec = backup_fs().rename(temporary, target)) {
    return std::unexpected(ToolError(
        "Копия подготовлена в " + path_text(temporary) + ", но не встала на место: " + base::os_error_text(rename_ec),
        code_for_errno(rename_ec.value())));
  }
  return WrittenFile{found->original_path, replaced};
}

void register_backup_tools(ToolRegistry& registry) {
  using enum PathUse;
  // The path use given here names the argument that holds a path and whether the tool reads or
  // writes there.
  registry.add({"delete_file", {{"path", write}}, value(delete_file)});
  registry.add({"list_file_backups", {{"path", read}}, value(list_file_backups)});
  registry.add({"restore_file_backup", {{"path", write}}, written_file(restore_file_backup, "file")});
}

}  // namespace nivora::tools
