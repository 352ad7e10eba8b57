// connections.json: strict reading with set-aside, whole-file writes through a temporary file, list
// operations. The parsed file is kept while the file stays as it was; outcome stamps reach the list at
// once and the file shortly after, on the stamp writer's thread, so a mail tool's reply never waits
// for the disk.
#include "src/integrations/connections/registry.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/core_services/device_ids.hpp"
#include "tools/data_folder.hpp"
#include "tools/panic.hpp"
#include "tools/paths.hpp"
#include "tools/trace.hpp"

namespace nivora::connections {

namespace {

namespace fs = std::filesystem;

std::string registry_file_name() {
  return std::getenv("NIVORA_E2E") != nullptr ? "connections-e2e" : "connections";
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path copy = path;
  copy.replace_extension(extension);
  return copy;
}

// Reading the file's raw bytes: nothing when it does not exist; an error when it exists but cannot be read.
std::expected<std::optional<std::string>, std::string> read_file(const fs::path& path) {
  auto bytes = base::read_whole_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
  return std::unexpected(base::os_error_text(bytes.error()));
}

struct Reading {
  Registry registry;
  bool protected_file = false;  // a file is there that must not be replaced (unreadable and not set aside)
  bool set_aside = false;       // the unreadable file was moved to the set-aside name
};

using FileBytes = std::expected<std::optional<std::string>, std::string>;

// The registry in the file's bytes as `read_file` gave them.
Reading read_registry_checked(const fs::path& path, const FileBytes& bytes) {
  Reading reading;
  std::string fault;
  if (!bytes) {
    fault = "файл не читается: " + bytes.error();
  } else if (!*bytes) {
    return reading;
  } else if (!base::is_valid_utf8(**bytes)) {
    fault = "не UTF-8";
  } else {
    auto parsed = parse_registry(**bytes);
    if (parsed) {
      reading.registry = std::move(*parsed);
      return reading;
    }
    fault = parsed.error();
  }
  tools::trace_note_line("connections", "реестр не читается (" + fault + "), файл сохранён как .broken");
  std::error_code ec;
  fs::rename(path, with_extension(path, "broken"), ec);
  reading.set_aside = !ec;
  if (ec) reading.protected_file = fs::exists(path);
  return reading;
}

// Strict parse support: no repeated keys in one object.
struct DuplicateKeyGuard {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == Json::parse_event_t::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  }
};

struct Fault {
  std::string text;
};

const Json& member(const Json& object, const char* key, bool required) {
  static const Json missing = Json::value_t::discarded;
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) throw Fault{std::string("нет ключа ") + key};
    return missing;
  }
  return *it;
}

std::string text_of(const Json& value, const char* key) {
  if (!value.is_string()) throw Fault{std::string("ключ ") + key + " не строка"};
  return value.get<std::string>();
}

std::uint64_t unsigned_of(const Json& value, const char* key, std::uint64_t max) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    throw Fault{std::string("ключ ") + key + " не целое число без знака"};
  }
  const auto number = value.get<std::uint64_t>();
  if (number > max) throw Fault{std::string("ключ ") + key + " вне диапазона"};
  return number;
}

ConnectionRecord parse_record(const Json& value) {
  if (!value.is_object()) throw Fault{"запись не объект"};
  ConnectionRecord record;
  record.id = text_of(member(value, "id", true), "id");
  record.provider = text_of(member(value, "provider", true), "provider");
  record.kind = text_of(member(value, "kind", true), "kind");
  record.account = text_of(member(value, "account", true), "account");
  record.display_name = text_of(member(value, "display_name", true), "display_name");
  record.auth = text_of(member(value, "auth", true), "auth");
  if (const Json& scopes = member(value, "scopes", false); !scopes.is_discarded()) {
    if (!scopes.is_array()) throw Fault{"ключ scopes не массив"};
    for (const auto& scope : scopes) record.scopes.push_back(text_of(scope, "scopes"));
  }
  if (const Json& created = member(value, "created_at", false); !created.is_discarded()) {
    record.created_at = unsigned_of(created, "created_at", UINT64_MAX);
  }
  if (const Json& ok = member(value, "last_ok_at", false); !ok.is_discarded()) {
    record.last_ok_at = unsigned_of(ok, "last_ok_at", UINT64_MAX);
  }
  if (const Json& error = member(value, "last_error", false); !error.is_discarded() && !error.is_null()) {
    record.last_error = text_of(error, "last_error");
  }
  if (const Json& flag = member(value, "default", false); !flag.is_discarded()) {
    if (!flag.is_boolean()) throw Fault{"ключ default не логический"};
    record.is_default = flag.get<bool>();
  }
  if (const Json& server = member(value, "server", false); !server.is_discarded() && !server.is_null()) {
    if (!server.is_object()) throw Fault{"ключ server не объект"};
    CustomServer custom;
    custom.imap_host = text_of(member(server, "imap_host", true), "imap_host");
    custom.imap_port = static_cast<std::uint16_t>(unsigned_of(member(server, "imap_port", true), "imap_port", 65535));
    custom.smtp_host = text_of(member(server, "smtp_host", true), "smtp_host");
    custom.smtp_port = static_cast<std::uint16_t>(unsigned_of(member(server, "smtp_port", true), "smtp_port", 65535));
    record.server = std::move(custom);
  }
  return record;
}

}  // namespace

std::expected<fs::path, std::string> connections_registry_path() {
  auto path = tools::data_path(registry_file_name() + ".json");
  if (!path) return std::unexpected(std::string("Каталог данных приложения недоступен"));
  return *path;
}

std::expected<Registry, std::string> parse_registry(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("метка порядка байтов в начале"));
  DuplicateKeyGuard guard;
  Json document = Json::parse(text, std::ref(guard), false);
  if (document.is_discarded()) return std::unexpected(std::string("не JSON"));
  if (guard.duplicate) return std::unexpected(std::string("ключ повторяется"));
  try {
    if (!document.is_object()) throw Fault{"не объект"};
    Registry registry;
    registry.version =
        static_cast<std::uint32_t>(unsigned_of(member(document, "version", true), "version", UINT32_MAX));
    if (const Json& list = member(document, "connections", false); !list.is_discarded()) {
      if (!list.is_array()) throw Fault{"ключ connections не массив"};
      for (const auto& entry : list) registry.connections.push_back(parse_record(entry));
    }
    return registry;
  } catch (const Fault& fault) {
    return std::unexpected(fault.text);
  }
}

nlohmann::ordered_json record_json(const ConnectionRecord& record) {
  nlohmann::ordered_json out;
  out["id"] = record.id;
  out["provider"] = record.provider;
  out["kind"] = record.kind;
  out["account"] = record.account;
  out["display_name"] = record.display_name;
  out["auth"] = record.auth;
  out["scopes"] = record.scopes;
  out["created_at"] = record.created_at;
  out["last_ok_at"] = record.last_ok_at;
  if (record.last_error) out["last_error"] = *record.last_error;
  out["default"] = record.is_default;
  if (record.server) {
    nlohmann::ordered_json server;
    server["imap_host"] = record.server->imap_host;
    server["imap_port"] = record.server->imap_port;
    server["smtp_host"] = record.server->smtp_host;
    server["smtp_port"] = record.server->smtp_port;
    out["server"] = std::move(server);
  }
  return out;
}

std::string connection_record_result(const ConnectionRecord& record) {
  return record_json(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Json records_reply(const std::vector<ConnectionRecord>& records) {
  // The page gets each record with its stored key order.
  std::string text = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text += ",";
    text += connection_record_result(records[i]);
  }
  text += "]";
  return Json::parse(text);
}

std::expected<std::string, std::string> render_registry(const Registry& registry) {
  nlohmann::ordered_json document;
  document["version"] = registry.version;
  document["connections"] = nlohmann::ordered_json::array();
  for (const auto& record : registry.connections) document["connections"].push_back(record_json(record));
  try {
    return document.dump(2);
  } catch (const std::exception& error) {
    return std::unexpected("Реестр подключений не сериализуется: " + std::string(error.what()));
  }
}

namespace {

// An outcome stamp made in memory and not yet in the file.
struct Stamp {
  std::uint64_t generation = 0;
  std::string id;
  std::optional<std::string> error;  // the short text; none for a success
  std::uint64_t ok_at = 0;
};

// One registry file as this process knows it: its parsed content as of `seen`, and the stamps
// that are still on their way to it. What callers see is the content with those stamps applied.
struct FileState {
  bool loaded = false;
  FileBytes seen;  // the bytes `base` was read from or written as
  Registry base;
  bool protected_file = false;
  std::vector<Stamp> pending;
};

// The registry lock guards every state and every read and change of the list; the file lock
// serialises the writes of the file and is always taken before the registry lock. The stamp writer
// holds only the file lock while its bytes go to disk, so reading the list never waits for the disk.
struct Store {
  std::mutex mutex;
  std::mutex file_mutex;
  std::condition_variable wake;
  std::map<fs::path, FileState> files;
  std::uint64_t next_generation = 1;
  bool writer_started = false;
};

Store& store() {
  // Never destroyed: the writer thread may still use it while the process ends.
  static Store* instance = new Store;
  return *instance;
}

void apply_stamp(Registry& registry, const Stamp& stamp) {
  auto it = std::find_if(registry.connections.begin(), registry.connections.end(),
                         [&](const ConnectionRecord& r) { return r.id == stamp.id; });
  if (it == registry.connections.end()) return;
  if (stamp.error) {
    it->last_error = stamp.error;
  } else {
    it->last_ok_at = stamp.ok_at;
    it->last_error.reset();
  }
}

// The file's current content with the pending stamps on top. The file is read every time, and parsed
// again only when its bytes differ from those last read or written: another process, a hand edit, or
// this process's own write still on its way. Stamps only assign values, so replaying them over a file
// that already holds some of them gives the same list. Called with the registry lock held.
Registry current_locked(const fs::path& path, FileState& state) {
  FileBytes bytes = read_file(path);
  if (!state.loaded || bytes != state.seen) {
    Reading reading = read_registry_checked(path, bytes);
    state.base = std::move(reading.registry);
    state.protected_file = reading.protected_file;
    // A file set aside is gone: the next read finds no file.
    state.seen = reading.set_aside ? FileBytes(std::optional<std::string>()) : std::move(bytes);
    state.loaded = true;
  }
  Registry registry = state.base;
  for (const auto& stamp : state.pending) apply_stamp(registry, stamp);
  return registry;
}

std::expected<void, std::string> write_file_text(const fs::path& path, const std::string& text) {
  if (auto written = base::write_file_durably(path, text); !written) {
    return std::unexpected("Реестр подключений не записан: " + base::os_error_text(written.error()));
  }
  return {};
}

// Writes the registry as the file's whole new content; called with both locks held. On success the
// state holds it and no stamp is pending any more (the written list carries them all).
std::expected<void, std::string> write_locked(const fs::path& path, FileState& state, const Registry& registry) {
  auto text = render_registry(registry);
  if (!text) return std::unexpected(text.error());
  if (auto written = write_file_text(path, *text); !written) return written;
  state.base = registry;
  state.seen = std::optional<std::string>(std::move(*text));
  state.loaded = true;
  state.pending.clear();
  return {};
}

// Writes the stamps pending for one file. The list is taken under the registry lock and written
// without it; stamps made meanwhile stay pending for the next round. A failed write is dropped with
// its stamps, and the file is read afresh next time, so its previous content stays in force.
void write_pending(const fs::path& path) {
  Store& all = store();
  std::lock_guard file_lock(all.file_mutex);
  std::string text;
  Registry registry;
  std::uint64_t last = 0;
  {
    std::lock_guard lock(all.mutex);
    FileState& state = all.files[path];
    if (state.pending.empty()) return;
    registry = current_locked(path, state);
    last = state.pending.back().generation;
    // Stamps whose records left the file meanwhile (removed, or the file set aside) change nothing
    // and write nothing.
    if (state.protected_file || registry.connections == state.base.connections) {
      state.pending.clear();
      return;
    }
    auto rendered = render_registry(registry);
    if (!rendered) {
      state.pending.clear();
      return;
    }
    text = std::move(*rendered);
  }
  const bool written = write_file_text(path, text).has_value();
  std::lock_guard lock(all.mutex);
  FileState& state = all.files[path];
  std::erase_if(state.pending, [last](const Stamp& stamp) { return stamp.generation <= last; });
  if (written) {
    state.base = std::move(registry);
    state.seen = std::optional<std::string>(std::move(text));
    state.loaded = true;
  } else {
    state.loaded = false;
  }
}

}  // namespace

Registry read_connections_registry() {
  auto path = connections_registry_path();
  if (!path) return Registry{};
  std::lock_guard lock(store().mutex);
  return current_locked(*path, store().files[*path]);
}

std::expected<void, std::string> write_connections_registry(const Registry& registry) {
  auto path = connections_registry_path();
  if (!path) return std::unexpected(path.error());
  std::lock_guard file_lock(store().file_mutex);
  std::lock_guard lock(store().mutex);
  return write_locked(*path, store().files[*path], registry);
}

std::expected<Registry, std::string> update_connections_registry(
    const std::function<std::expected<void, std::string>(Registry&)>& change) {
  auto path = connections_registry_path();
  if (!path) return std::unexpected(path.error());
  std::lock_guard file_lock(store().file_mutex);
  std::lock_guard lock(store().mutex);
  FileState& state = store().files[*path];
  Registry registry = current_locked(*path, state);
  if (auto changed = change(registry); !changed) return std::unexpected(changed.error());
  if (state.protected_file) {
    return std::unexpected(std::string("Реестр подключений не записан: прежний файл не читается и не отложен"));
  }
  if (auto written = write_locked(*path, state, registry); !written) return std::unexpected(written.error());
  return registry;
}

namespace {

// How long the writer lets a first stamp wait for others: the stamps of back-to-back tool calls go to
// the file in one write, and the write stays off the CPU while the reply goes back.
constexpr auto kStampSettle = std::chrono::milliseconds(20);

// The stamp writer: writes every file that has pending stamps, shortly after they are made.
void stamp_writer() {
  Store& all = store();
  for (;;) {
    {
      std::unique_lock lock(all.mutex);
      all.wake.wait(lock, [&] {
        return std::any_of(all.files.begin(), all.files.end(),
                           [](const auto& entry) { return !entry.second.pending.empty(); });
      });
    }
    std::this_thread::sleep_for(kStampSettle);
    flush_connections_registry();
  }
}

// Starts the writer once; false when no thread could be made (the caller then writes itself).
bool writer_running_locked() {
  Store& all = store();
  if (all.writer_started) return true;
  try {
    tools::spawn_named_thread("registry-writer", stamp_writer).detach();
    all.writer_started = true;
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

void record_mail_outcome(std::string_view id, const std::optional<std::string>& error) {
  auto path = connections_registry_path();
  if (!path) return;
  bool write_here = false;
  {
    Store& all = store();
    std::lock_guard lock(all.mutex);
    FileState& state = all.files[*path];
    const Registry registry = current_locked(*path, state);
    const bool known = std::any_of(registry.connections.begin(), registry.connections.end(),
                                   [&](const ConnectionRecord& r) { return r.id == id; });
    if (!known || state.protected_file) return;
    Stamp stamp{all.next_generation++, std::string(id), std::nullopt, 0};
    if (error) {
      stamp.error = mail_error_text(*error);
    } else {
      stamp.ok_at = unix_time_ms();
    }
    state.pending.push_back(std::move(stamp));
    write_here = !writer_running_locked();
  }
  if (write_here) {
    write_pending(*path);
  } else {
    store().wake.notify_one();
  }
}

void flush_connections_registry() {
  std::vector<fs::path> due;
  {
    std::lock_guard lock(store().mutex);
    for (const auto& [path, state] : store().files) {
      if (!state.pending.empty()) due.push_back(path);
    }
  }
  for (const auto& path : due) write_pending(path);
}

namespace {

void repair_default(std::vector<ConnectionRecord>& list, const std::string& kind) {
  for (const auto& record : list) {
    if (record.kind == kind && record.is_default) return;
  }
  for (auto& record : list) {
    if (record.kind == kind) {
      record.is_default = true;
      return;
    }
  }
}

}  // namespace

ConnectionRecord upsert_connection(std::vector<ConnectionRecord>& list, ConnectionRecord record) {
  const std::string kind = record.kind;
  ConnectionRecord placed;
  auto same = std::find_if(list.begin(), list.end(), [&](const ConnectionRecord& existing) {
    return existing.provider == record.provider && existing.kind == record.kind &&
           base::ascii_iequals(existing.account, record.account);
  });
  if (same != list.end()) {
    record.created_at = same->created_at;
    record.is_default = same->is_default;
    *same = record;
    placed = record;
  } else {
    record.is_default =
        std::none_of(list.begin(), list.end(), [&](const ConnectionRecord& r) { return r.kind == kind; });
    list.push_back(record);
    placed = record;
  }
  repair_default(list, kind);
  for (const auto& r : list) {
    if (r.id == placed.id && r.provider == placed.provider && r.account == placed.account) placed = r;
  }
  return placed;
}

std::optional<ConnectionRecord> remove_connection_record(std::vector<ConnectionRecord>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ConnectionRecord& r) { return r.id == id; });
  if (it == list.end()) return std::nullopt;
  ConnectionRecord removed = *it;
  list.erase(it);
  repair_default(list, removed.kind);
  return removed;
}

std::expected<void, std::string> set_default_connection(std::vector<ConnectionRecord>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ConnectionRecord& r) { return r.id == id; });
  if (it == list.end()) return std::unexpected("Подключение " + std::string(id) + " не найдено");
  const std::string kind = it->kind;
  for (auto& record : list) {
    if (record.kind == kind) record.is_default = record.id == id;
  }
  return {};
}

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

// The kinds a mail error text begins with, and each one's short text for the record.
struct MailErrorKind {
  std::string_view prefix;
  std::string_view short_text;  // empty: the text itself, cut
};
constexpr MailErrorKind kMailErrorKinds[] = {
    {"reauth_required", "Доступ к ящику истёк — нужно переподключить"},
    {"not_found", "Папка не найдена"},
    {"provider_error", "Почтовый сервер не отвечает или отказал"},
    {"needs_connection", ""},
};

const MailErrorKind* mail_error_kind(std::string_view text) {
  for (const auto& kind : kMailErrorKinds) {
    if (text.starts_with(kind.prefix)) return &kind;
  }
  return nullptr;
}

}  // namespace

std::string_view mail_error_code(std::string_view text) {
  const MailErrorKind* kind = mail_error_kind(text);
  return kind != nullptr ? kind->prefix : std::string_view("failed");
}

std::string mail_error_text(std::string_view text) {
  if (const MailErrorKind* kind = mail_error_kind(text); kind != nullptr && !kind->short_text.empty()) {
    return std::string(kind->short_text);
  }
  return std::string(base::utf8_prefix(text, 200));
}

std::string new_connection_id() {
  std::string uuid = core_services::random_uuid_v4();
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex.push_back(c);
  }
  return "c_" + hex.substr(0, 12);
}

}  // namespace nivora::connections
