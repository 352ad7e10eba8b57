// The file-change preview: both sides read under the store lock, the diff computed after it is released.
#include "tools/preview.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/backup.hpp"
#include "tools/line_diff.hpp"
#include "tools/paths.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The comparison below is strict: a file of exactly 2,097,152 bytes is still read as text, and one
// byte more is reported by its size alone, without being opened.
constexpr std::uint64_t kMaxTextBytes = 2'097'152;

Json kind_only(const char* kind) {
  Json out = Json::object();
  out["kind"] = kind;
  return out;
}

// Null marks a missing side, so it stays distinct from an empty file, which gives 0. Text is
// counted in bytes, not characters.
Json side_bytes(const PreviewSide& side) {
  if (std::holds_alternative<MissingSide>(side)) return nullptr;
  if (const auto* b = std::get_if<BinarySide>(&side)) return b->bytes;
  return std::get<std::string>(side).size();
}

}  // namespace

std::expected<PreviewSide, std::string> read_preview_side(const std::optional<fs::path>& path) {
  if (!path) return MissingSide{};
  struct stat own {};
  // Any lstat failure counts as a missing side, so the error text below comes only from opening or
  // reading.
  if (::lstat(path->c_str(), &own) != 0) return MissingSide{};
  const auto size = static_cast<std::uint64_t>(own.st_size);
  if (size > kMaxTextBytes) return BinarySide{size};
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  // Inserting an empty file's buffer sets failbit on `buf`, not on `in`; testing `in` alone lets
  // an empty file through as empty text.
  if (!in || in.bad()) {
    const std::error_code ec(errno != 0 ? errno : EIO, std::system_category());
    return std::unexpected("Не удалось прочитать " + path_text(*path) + ": " + base::os_error_text(ec));
  }
  std::string text = buf.str();
  if (!base::is_valid_utf8(text)) return BinarySide{size};
  return text;
}

// Without a usable `backup_id` the old side stays missing, and the present text is compared with
// nothing.
std::expected<Json, std::string> backup_preview(const Json& args) {
  auto store = find_backup_store();
  if (!store) return std::unexpected(std::string(kStoreUnavailable));
  auto text = required_str_arg(args, "path");
  if (!text) return std::unexpected(text.error());
  auto current = absolute_path(*text);
  if (!current) return std::unexpected(current.error());
  std::optional<std::string> backup_id;
  // A blank or non-string id counts as absent. Trimming serves only this test: the id is kept as
  // given and must equal a journal id exactly.
  if (auto it = args.find("backup_id");
      it != args.end() && it->is_string() && !base::trim_unicode_space(it->get_ref<const std::string&>()).empty()) {
    backup_id = it->get<std::string>();
  }

  PreviewSide old_side = MissingSide{};
  PreviewSide new_side = MissingSide{};
  {
    // Held from the journal lookup through both reads, so other holders of this lock cannot change
    // the store in between.
    auto lock = lock_backup_store();
    std::optional<fs::path> copy;
    if (backup_id) {
      const auto entries = read_journal(*store);
      const auto found = std::ranges::find_if(entries, [&](const BackupEntry& e) { return e.id == *backup_id; });
      // The id becomes a path component below, and joining an absolute path would discard the
      // store directory, so the check must come first.
      if (found == entries.end() || !is_plain_backup_id(found->id)) {
        return std::unexpected("Резервная копия " + *backup_id + " не найдена");
      }
      if (found->kind == "directory") return kind_only("directory");
      auto files = backup_files_dir(*store);
      if (!files) return std::unexpected(files.error());
      copy = *files / found->id;
    }
    std::error_code ec;
    // The link itself is examined, so a symlink to a directory does not count as one here.
    const auto st = fs::symlink_status(*current, ec);
    if (!ec && fs::is_directory(st)) return kind_only("directory");
    auto old_read = read_preview_side(copy);
    if (!old_read) return std::unexpected(old_read.error());
    auto new_read = read_preview_side(*current);
    if (!new_read) return std::unexpected(new_read.error());
    old_side = std::move(*old_read);
    new_side = std::move(*new_read);
  }
  // The diff runs without the lock, so a large diff never holds up the store.
  const bool old_missing = std::holds_alternative<MissingSide>(old_side);
  const bool new_missing = std::holds_alternative<MissingSide>(new_side);
  if (old_missing && new_missing) return kind_only("missing");
  // One binary side is enough: a missing old side and a 3 MiB new one give `old_bytes` null and
  // `new_bytes` 3145728.
  if (std::holds_alternative<BinarySide>(old_side) || std::holds_alternative<BinarySide>(new_side)) {
    Json out = Json::object();
    out["kind"] = "binary";
    out["old_bytes"] = side_bytes(old_side);
    out["new_bytes"] = side_bytes(new_side);
    return out;
  }
  // A named object lets both references bind without copying a text, and it must outlive the diff
  // call.
  const std::string empty;
  const std::string& old_text = old_missing ? empty : std::get<std::string>(old_side);
  const std::string& new_text = new_missing ? empty : std::get<std::string>(new_side);
  return preview_diff(old_text, new_text);
}

}  // namespace nivora::tools
