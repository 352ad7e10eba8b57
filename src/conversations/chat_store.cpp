// The chat store: chats as opaque texts in files of their own, an index of the page's order, strays set aside.
#include "src/conversations/chat_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/paths.hpp"

namespace nivora::conversations {
namespace {

constexpr std::string_view kBadId = "Некорректный id задачи";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.ends_with(tail);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// The end of the string that opens at `at`, past its closing quote; npos when it never closes.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); at += 2) {
    at = text.find_first_of("\\\"", at);
    if (at == std::string_view::npos) return at;
    if (text[at] == '"') return at + 1;
  }
  return std::string_view::npos;
}

// The end of the value that starts at `at`; objects and arrays are passed by their brackets alone.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    while ((at = text.find_first_of("\"{}[]", at)) != std::string_view::npos) {
      const char c = text[at];
      if (c == '"') {
        at = skip_string(text, at);
        if (at == std::string_view::npos) return at;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return at + 1;
      }
      ++at;
    }
    return std::string_view::npos;
  }
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && !is_space(text[at])) ++at;
  return at;
}

}  // namespace

std::optional<nlohmann::json> chat_head(std::string_view text) {
  auto head = nlohmann::json::object();
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') return head;
  while (at < text.size()) {
    if (text[at] != '"') return std::nullopt;
    const std::size_t key_end = skip_string(text, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    auto key = nlohmann::json::parse(text.substr(at, key_end - at), nullptr, false);
    at = skip_space(text, key_end);
    if (!key.is_string() || at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_space(text, at + 1);
    const std::size_t value_end = skip_value(text, at);
    if (value_end == std::string_view::npos || value_end == at) return std::nullopt;
    if (text[at] != '{' && text[at] != '[') {
      auto value = nlohmann::json::parse(text.substr(at, value_end - at), nullptr, false);
      if (value.is_discarded()) return std::nullopt;
      head[key.get<std::string>()] = std::move(value);
    }
    at = skip_space(text, value_end);
    if (at < text.size() && text[at] == '}')
      return skip_space(text, at + 1) == text.size() ? std::optional(head) : std::nullopt;
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    at = skip_space(text, at + 1);
  }
  return std::nullopt;
}

std::string head_text(std::string_view text) {
  auto head = chat_head(text);
  return head ? head->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string();
}

bool is_valid_store_id(std::string_view id) {
  if (!is_valid_file_id(id)) return false;
  constexpr std::string_view kIndex = "index";
  return !base::ascii_iequals(id, kIndex);
}

ChatStore::ChatStore(FolderSource chats_folder, Options options)
    : chats_folder_(std::move(chats_folder)),
      read_file_(options.read_file ? std::move(options.read_file) : FileReader(base::read_whole_file)),
      heads_(std::make_shared<HeadCache>(std::move(options.background))) {}

std::expected<void, std::string> ChatStore::write_chat(const std::string& chat_id, std::string_view content) {
  auto folder = chats_folder_();
  if (!folder) return std::unexpected(std::string(kNoAppFolder));
  if (!is_valid_store_id(chat_id)) return std::unexpected(std::string(kBadId));
  auto guard = chat_locks_.lock(chat_id);
  const fs::path path = *folder / (chat_id + ".json");
  if (auto written = base::write_file_durably(path, content); !written) {
    return std::unexpected(base::os_error_text(written.error()));
  }
  // Its head as the next heads() would read it; a text a load would set aside is forgotten instead.
  std::optional<HeadEntry> entry;
  struct ::stat info {};
  if (content.size() <= kMaxChatBytes && base::is_valid_utf8(content) && ::stat(path.c_str(), &info) == 0 &&
      S_ISREG(info.st_mode)) {
    entry = HeadEntry{stamp_of(info), head_text(content)};
  }
  heads_->record(*folder, chat_id, std::move(entry));
  heads_->save_if_changed();
  std::lock_guard state(state_mutex_);
  kept_back_.erase(chat_id);  // the page has this chat now
  return {};
}

bool ChatStore::move_to_removed(const fs::path& folder, const fs::path& file) {
  if (!file.has_filename()) return false;
  const fs::path removed = folder / "removed";
  std::error_code ec;
  fs::create_directories(removed, ec);
  if (ec) return false;
  const fs::path target = removed / file.filename();
  fs::rename(file, target, ec);
  if (ec) return false;
  // The 30-day sweep counts from the move, not from the chat's last change.
  fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
  return true;
}

std::expected<std::uint64_t, std::string> ChatStore::write_index(const std::vector<std::string>& ids) {
  auto folder = chats_folder_();
  if (!folder) return std::unexpected(std::string(kNoAppFolder));
  for (const auto& id : ids) {
    if (!is_valid_store_id(id)) return std::unexpected(std::string(kBadId) + ": " + id);
  }
  if (auto written = base::write_file_durably(*folder / "index.json", nlohmann::json(ids).dump()); !written) {
    return std::unexpected(base::os_error_text(written.error()));
  }

  prune_old_files(*folder / "removed");

  bool may_move = false;
  std::set<std::string> kept_back;
  {
    std::lock_guard state(state_mutex_);
    may_move = !last_load_failed_;
    kept_back = kept_back_;
  }
  const std::set<std::string, std::less<>> listed(ids.begin(), ids.end());
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  std::uint64_t tidied = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!base::is_valid_utf8(name) || name == "index.json") continue;
    std::error_code status_error;
    const auto status = it->symlink_status(status_error);
    if (status_error || fs::is_directory(status) || fs::is_symlink(status)) continue;
    if (ends_with(name, ".json.tmp")) {
      const std::string stem = name.substr(0, name.size() - 9);
      std::unique_lock<std::mutex> guard;
      if (is_valid_store_id(stem)) guard = chat_locks_.lock(stem);  // never under a write in progress
      std::error_code remove_error;
      if (fs::remove(it->path(), remove_error)) ++tidied;
      continue;
    }
    if (!ends_with(name, ".json")) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    if (listed.contains(stem) || !may_move || kept_back.contains(stem)) continue;
    std::unique_lock<std::mutex> guard;
    if (is_valid_store_id(stem)) guard = chat_locks_.lock(stem);
    if (move_to_removed(*folder, it->path())) ++tidied;
  }
  return tidied;
}

namespace {

// What looking up a chat file found: its stamp and type, or the errno the lookup failed with.
struct Lookup {
  FileStamp stamp;
  mode_t mode = 0;
  int error = 0;
};

// The lookups of the chat files of a list of heads, made before the chats are gone through: they are most
// of the list's time and independent of each other, so with many chats a few threads make them at once.
// Nothing when there are too few to be worth a thread; a thread that cannot start leaves its share to
// this one.
std::vector<Lookup> look_up_chat_files(int folder_fd, const std::vector<std::string_view>& ids) {
  constexpr std::size_t kPerThread = 256;
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t threads =
      std::min({kMaxThreads, std::max<std::size_t>(1, std::thread::hardware_concurrency()), ids.size() / kPerThread});
  if (folder_fd < 0 || threads < 2) return {};
  std::vector<Lookup> found(ids.size());
  auto look_up = [&](std::size_t part) {
    std::string name;
    const std::size_t end = ids.size() * (part + 1) / threads;
    for (std::size_t i = ids.size() * part / threads; i < end; ++i) {
      if (!is_valid_store_id(ids[i])) continue;
      name.assign(ids[i]).append(".json");
      struct ::stat info {};
      if (::fstatat(folder_fd, name.c_str(), &info, 0) != 0) {
        found[i].error = errno;
        continue;
      }
      found[i].stamp = stamp_of(info);
      found[i].mode = info.st_mode;
    }
  };
  std::vector<std::thread> helpers;
  std::vector<std::size_t> left;
  for (std::size_t part = 1; part < threads; ++part) {
    try {
      helpers.emplace_back(look_up, part);
    } catch (const std::system_error&) {
      left.push_back(part);
    }
  }
  look_up(0);
  for (const auto part : left) look_up(part);
  for (auto& helper : helpers) helper.join();
  return found;
}

}  // namespace

std::size_t ChatStore::load_chat_files(const fs::path& folder, const std::vector<std::string_view>& ids,
                                       std::set<std::string>& kept_back, const KnownFile& known,
                                       const LoadedFile& loaded) {
  std::size_t count = 0;
  // Most chats are only looked at (their stamp), never read: each is looked up in the open folder, not
  // by its whole path, with one buffer for every chat's path.
  std::string path_text = (folder / "").native();
  const std::size_t folder_length = path_text.size();
  const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Looked up ahead only where a chat may be known by its stamp: a stamp a little old gives the chat as it
  // was a moment before, and anything else is looked up again below, under the chat's lock.
  const std::vector<Lookup> ahead = known ? look_up_chat_files(folder_fd, ids) : std::vector<Lookup>{};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string_view id = ids[i];
    if (!is_valid_store_id(id)) continue;
    auto guard = chat_locks_.lock(id);
    if (!ahead.empty()) {
      const Lookup& early = ahead[i];
      if (early.error == 0 && S_ISREG(early.mode) && early.stamp.size <= kMaxChatBytes && known(id, early.stamp)) {
        ++count;
        continue;
      }
    }
    path_text.resize(folder_length);
    path_text.append(id).append(".json");
    struct ::stat info {};
    const int looked = folder_fd >= 0 ? ::fstatat(folder_fd, path_text.c_str() + folder_length, &info, 0)
                                      : ::stat(path_text.c_str(), &info);
    if (looked != 0) {
      // Missing is simply no chat; any other failure may pass, so the file is left where it is.
      if (errno != ENOENT) kept_back.emplace(id);
      continue;
    }
    const bool regular = S_ISREG(info.st_mode);
    if (regular && static_cast<std::uintmax_t>(info.st_size) > kMaxChatBytes) {
      move_to_removed(folder, path_text);
      continue;
    }
    // Stamped before the read: a change during the read shows as a different stamp next time.
    const FileStamp stamp = stamp_of(info);
    if (regular && known && known(id, stamp)) {
      ++count;
      continue;
    }
    const fs::path path = path_text;
    auto text = read_file_(path);
    if (!text) {
      if (text.error() == std::errc::is_a_directory) {
        move_to_removed(folder, path);
      } else {
        kept_back.emplace(id);
      }
      continue;
    }
    if (!base::is_valid_utf8(*text)) {
      move_to_removed(folder, path);
      continue;
    }
    loaded(id, regular ? &stamp : nullptr, std::move(*text));
    ++count;
  }
  if (folder_fd >= 0) ::close(folder_fd);
  return count;
}

namespace {

std::expected<std::vector<std::string>, std::string> list_chat_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return std::unexpected(base::os_error_text(ec));
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!base::is_valid_utf8(name) || !name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (!is_valid_store_id(id)) continue;
    std::error_code entry_error;
    const auto status = it->symlink_status(entry_error);
    if (entry_error || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const auto modified = it->last_write_time(entry_error);
    if (entry_error) continue;
    found.emplace_back(modified, std::move(id));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> ids;
  for (auto& entry : found) ids.push_back(std::move(entry.second));
  return ids;
}

// The ids of an index, as views of its text (or of their decoded copies, for an index with escapes).
struct IndexIds {
  std::string text;
  std::vector<std::string> decoded;
  std::vector<std::string_view> ids;
};

// An index as the store writes it, a JSON array of strings without escapes, taken as views of its text:
// a start with many chats makes no string per chat. False for anything else, which the JSON parser reads.
bool plain_string_array(std::string_view text, std::vector<std::string_view>& out) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '[') return false;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == ']') return skip_space(text, at + 1) == text.size();
  while (at < text.size()) {
    if (text[at] != '"') return false;
    const std::size_t start = ++at;
    for (; at < text.size() && text[at] != '"'; ++at) {
      if (static_cast<unsigned char>(text[at]) < 0x20 || text[at] == '\\') return false;
    }
    if (at >= text.size()) return false;
    out.push_back(text.substr(start, at - start));
    at = skip_space(text, at + 1);
    if (at < text.size() && text[at] == ']') return skip_space(text, at + 1) == text.size();
    if (at >= text.size() || text[at] != ',') return false;
    at = skip_space(text, at + 1);
  }
  return false;
}

// False when there is no index that is an array of strings.
bool read_index(const fs::path& folder, IndexIds& index) {
  auto text = base::read_whole_file(folder / "index.json");
  if (!text || !base::is_valid_utf8(*text)) return false;
  index.text = std::move(*text);
  if (plain_string_array(index.text, index.ids)) return true;
  index.ids.clear();
  auto value = nlohmann::json::parse(index.text, nullptr, false);
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_string()) return false;
    index.decoded.push_back(element.get<std::string>());
  }
  index.ids.assign(index.decoded.begin(), index.decoded.end());
  return true;
}

std::vector<std::string_view> views_of(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

}  // namespace

std::expected<std::size_t, std::string> ChatStore::load_stored(const std::optional<fs::path>& folder,
                                                               const KnownFile& known, const LoadedFile& loaded) {
  auto finish = [&](bool failed, std::set<std::string> kept_back) {
    std::lock_guard state(state_mutex_);
    last_load_failed_ = failed;
    kept_back_ = std::move(kept_back);
  };
  if (!folder) {
    finish(true, {});
    return std::unexpected(std::string(kNoAppFolder));
  }
  std::set<std::string> kept_back;
  std::size_t count = 0;
  if (IndexIds index; read_index(*folder, index)) count = load_chat_files(*folder, index.ids, kept_back, known, loaded);
  if (count == 0) {
    auto listed = list_chat_files(*folder);
    if (!listed) {
      finish(true, std::move(kept_back));
      return std::unexpected(listed.error());
    }
    count = load_chat_files(*folder, views_of(*listed), kept_back, known, loaded);
  }
  finish(false, std::move(kept_back));
  return count;
}

std::expected<std::optional<std::vector<std::string>>, std::string> ChatStore::load() {
  std::vector<std::string> texts;
  auto count = load_stored(chats_folder_(), {}, [&](std::string_view, const FileStamp*, std::string text) {
    texts.push_back(std::move(text));
  });
  if (!count) return std::unexpected(count.error());
  if (texts.empty()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(std::move(texts));
}

// The heads of the chats whose files have not changed since the store last saw them come from the
// heads file; only new or changed chats are read, and what they gave is kept for the next time. The
// reply is made as text from the heads' own texts.
std::expected<std::string, std::string> ChatStore::heads() {
  const auto folder = chats_folder_();
  const auto pass = folder ? heads_->begin_pass(*folder) : HeadCache::Pass{};
  std::string list = "[";
  // Made in one piece: grown by doubling, a list of many chats is copied over and over into new memory.
  list.reserve(heads_->size_hint() + 2);
  auto append = [&list](std::string_view head) {
    if (head.empty()) return;
    if (list.size() > 1) list += ',';
    list += head;
  };
  std::string head;
  auto known = [&](std::string_view id, const FileStamp& stamp) {
    if (!heads_->find(pass, id, stamp, head)) return false;
    append(head);
    return true;
  };
  auto loaded = [&](std::string_view id, const FileStamp* stamp, std::string text) {
    std::string made = head_text(text);
    append(made);
    if (stamp != nullptr) heads_->record(pass, id, HeadEntry{*stamp, std::move(made)});
  };
  auto count = load_stored(folder, known, loaded);
  if (!count) return std::unexpected(count.error());
  heads_->keep_seen(pass);
  heads_->save_if_changed();
  list += ']';
  return list;
}

std::expected<std::vector<std::string>, std::string> ChatStore::read(const std::vector<std::string>& ids) {
  auto folder = chats_folder_();
  if (!folder) return std::unexpected(std::string(kNoAppFolder));
  std::set<std::string> kept_back;
  std::vector<std::string> texts;
  load_chat_files(*folder, views_of(ids), kept_back, {},
                  [&](std::string_view, const FileStamp*, std::string text) { texts.push_back(std::move(text)); });
  if (!kept_back.empty()) {
    std::lock_guard state(state_mutex_);
    kept_back_.insert(kept_back.begin(), kept_back.end());
  }
  return texts;
}

}  // namespace nivora::conversations
