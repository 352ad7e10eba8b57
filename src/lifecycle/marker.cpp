// Writing and reading the live-process marker.
#include "src/lifecycle/marker.hpp"

#include <limits>
#include <mutex>
#include <set>

#include "base/files.hpp"
#include "tools/data_folder.hpp"

namespace nivora::lifecycle {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Converts the process marker to JSON and back. Writing is lenient: invalid text is replaced and a
// failed write is ignored. Reading is strict: a missing file, broken JSON, a repeated key, an
// absent required member or a wrong type all give no marker, so callers get a whole marker or
// none. The mutex keeps writers within this process from overlapping.
std::mutex& writer_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Specialized below for strings and booleans. An absent key and a value of another type, null
// included, both give nothing.
template <class T>
std::optional<T> required(const nlohmann::json& object, const char* key);

template <>
std::optional<std::string> required(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <>
std::optional<bool> required(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The parser stores a whole number without a minus sign as unsigned, so -1 and 1.0 are refused;
// 4294967295 passes and 4294967296 does not.
std::optional<std::uint32_t> as_u32(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

}  // namespace

// A parsed object holds one value per key, so repeats have to be caught during the parse. Each
// open object has its own key set on the stack: {"a":1,"a":2} is refused, while
// {"a":{"b":1},"b":2} passes because the two `b` keys land in different sets.
std::optional<nlohmann::json> parse_without_duplicates(const std::string& text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto json = nlohmann::json::parse(
      text,
      [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open_objects.emplace_back();
        if (event == E::object_end && !open_objects.empty()) open_objects.pop_back();
        if (event == E::key && !open_objects.empty() && !open_objects.back().insert(value.get<std::string>()).second) {
          duplicate = true;
        }
        // Returning true keeps the value; a duplicate is only noted here, and the whole text is
        // refused after the parse.
        return true;
      },
      false);
  if (json.is_discarded() || duplicate) return std::nullopt;
  return json;
}

// The ordered type keeps the keys in the order they are set here. An empty optional leaves no key,
// which read_process_marker takes as no value again.
ordered_json marker_to_json(const ProcessMarker& m) {
  ordered_json out = ordered_json::object();
  out["session_id"] = m.session_id;
  out["pid"] = m.pid;
  out["started_at"] = m.started_at;
  out["version"] = m.version;
  out["executable"] = m.executable;
  if (m.parent_pid) out["parent_pid"] = *m.parent_pid;
  if (m.parent_name) out["parent_name"] = *m.parent_name;
  if (m.parent_executable) out["parent_executable"] = *m.parent_executable;
  out["debug_build"] = m.debug_build;
  out["e2e"] = m.e2e;
  out["active_tasks"] = m.active_tasks;
  if (m.expected_exit) out["expected_exit"] = *m.expected_exit;
  if (m.expected_exit_detail) out["expected_exit_detail"] = *m.expected_exit_detail;
  out["exit_requested_event_seen"] = m.exit_requested_event_seen;
  out["clean_exit"] = m.clean_exit;
  out["ui_ready"] = m.ui_ready;
  return out;
}

std::optional<fs::path> marker_path() {
  return tools::data_path("live-process.json");
}

void write_process_marker(const ProcessMarker& marker) {
  if (auto path = marker_path()) write_process_marker_to(*path, marker);
}

void write_process_marker_to(const fs::path& path, const ProcessMarker& marker) {
  // Without the replace handler, dump would throw on invalid UTF-8. The text is built before the
  // lock, which covers just the file write.
  const std::string bytes = marker_to_json(marker).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::lock_guard lock(writer_mutex());
  (void)base::write_file_durably(path, bytes);  // a marker that cannot be written leaves the last one in place
}

std::optional<ProcessMarker> read_process_marker(const fs::path& path) {
  const auto text = base::read_whole_file(path);
  if (!text) return std::nullopt;
  auto json = parse_without_duplicates(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto& o = *json;

  ProcessMarker m;
  auto session_id = required<std::string>(o, "session_id");
  auto started_at = required<std::string>(o, "started_at");
  auto version = required<std::string>(o, "version");
  auto executable = required<std::string>(o, "executable");
  auto debug_build = required<bool>(o, "debug_build");
  auto e2e = required<bool>(o, "e2e");
  // `contains` has to come first, because operator[] on a const object requires the key to exist.
  auto pid = o.contains("pid") ? as_u32(o["pid"]) : std::nullopt;
  if (!session_id || !started_at || !version || !executable || !debug_build || !e2e || !pid) return std::nullopt;
  m.session_id = *session_id;
  m.pid = *pid;
  m.started_at = *started_at;
  m.version = *version;
  m.executable = *executable;
  m.debug_build = *debug_build;
  m.e2e = *e2e;

  // Optional members: absent or null means no value; any other wrong type spoils the marker.
  auto optional_text = [&](const char* key, std::optional<std::string>& into) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  // An absent flag keeps the default from ProcessMarker. Null spoils the marker here, unlike for
  // the optional texts, since a bool has no empty state.
  auto flag = [&](const char* key, bool& into) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_boolean()) return false;
    into = it->get<bool>();
    return true;
  };
  bool ok = optional_text("parent_name", m.parent_name) && optional_text("parent_executable", m.parent_executable) &&
            optional_text("expected_exit", m.expected_exit) &&
            optional_text("expected_exit_detail", m.expected_exit_detail) &&
            flag("exit_requested_event_seen", m.exit_requested_event_seen) && flag("clean_exit", m.clean_exit) &&
            flag("ui_ready", m.ui_ready);
  // `ok` is tested first so that the assignment inside cannot turn an earlier failure back into
  // success.
  if (auto it = o.find("parent_pid"); ok && it != o.end() && !it->is_null()) {
    m.parent_pid = as_u32(*it);
    ok = m.parent_pid.has_value();
  }
  if (auto it = o.find("active_tasks"); ok && it != o.end()) {
    ok = it->is_array();
    // A value that is not an array is swapped for an empty one, so the loop does nothing and the
    // final check refuses the marker.
    for (const auto& task : ok ? *it : nlohmann::json::array()) {
      if (!task.is_string()) return std::nullopt;
      m.active_tasks.push_back(task.get<std::string>());
    }
  }
  if (!ok) return std::nullopt;
  return m;
}

}  // namespace nivora::lifecycle
