// UI language: the process-wide value, its file, the native text table and the OS language tag.
#include "src/core_services/ui_locale.hpp"

#include <atomic>
#include <cstdlib>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/data_folder.hpp"
#include "tools/trace.hpp"

namespace nivora::core_services {

namespace {

// Holds the interface language in one atomic, Russian until a saved file or apply_ui_locale
// replaces it, so threads can read it without a lock. Loading and applying both pass their text
// through parse_ui_locale, and applying writes the short code back for the next load. Native texts
// are looked up in a table by key and language when asked for. The OS language names come from
// environment variables and are reduced to a tag separately, without touching the stored value.
std::atomic<UiLocale> g_locale{UiLocale::ru};

struct TextRow {
  NativeText key;
  std::string_view ru;
  std::string_view en;
};

constexpr TextRow kTexts[] = {
    {NativeText::app_name, "НИВОРА", "NIVORA"},
    {NativeText::tray_open_tasks, "Открыть задачи", "Open tasks"},
    {NativeText::tray_quit, "Выйти из НИВОРЫ", "Quit NIVORA"},
    {NativeText::pick_attachment_files, "Выберите файлы или фото", "Choose files or photos"},
    {NativeText::pick_attachment_folder, "Выберите папку", "Choose a folder"},
    {NativeText::pick_working_folder, "Выберите рабочую папку", "Choose a working folder"},
    {NativeText::pick_save_location, "Куда сохранить файл", "Where to save the file"},
    {NativeText::microphone_fallback, "Микрофон", "Microphone"},
};

}  // namespace

UiLocale current_ui_locale() {
  return g_locale.load();
}

std::string_view ui_locale_code(UiLocale locale) {
  return locale == UiLocale::en ? "en" : "ru";
}

UiLocale parse_ui_locale(std::string_view text) {
  const std::string trimmed(base::trim_unicode_space(text));
  return base::ascii_iequals(trimmed, "en") ? UiLocale::en : UiLocale::ru;
}

// The view points at a string literal, so it stays valid for the whole run. A key without a row in
// kTexts gives an empty text.
std::string_view native_text(NativeText key, UiLocale locale) {
  for (const auto& row : kTexts) {
    if (row.key == key) return locale == UiLocale::en ? row.en : row.ru;
  }
  return {};
}

std::string_view native_text(NativeText key) {
  return native_text(key, current_ui_locale());
}

namespace {

// A function-local static is built on the first call, so it exists however early the listener is
// set.
std::function<void()>& ui_locale_listener() {
  static std::function<void()> listener;
  return listener;
}

}  // namespace

void set_ui_locale_listener(std::function<void()> listener) {
  ui_locale_listener() = std::move(listener);
}

void notify_ui_locale_changed() {
  if (const auto& listener = ui_locale_listener()) listener();
}

void load_ui_locale() {
  const auto path = tools::data_path("ui-locale");
  if (!path) return;
  const auto bytes = base::read_whole_file(*path);
  if (!bytes || base::utf8_fault(*bytes)) return;
  // parse_ui_locale would read blank text as Russian and so replace the current language.
  if (base::trim_unicode_space(*bytes).empty()) return;
  g_locale.exchange(parse_ui_locale(*bytes));
}

bool apply_ui_locale(std::string_view text) {
  const UiLocale locale = parse_ui_locale(text);
  // Storing and comparing in one atomic step means two calls racing with the same new language
  // cannot both count it as a change.
  if (g_locale.exchange(locale) == locale) return false;
  const std::string code(ui_locale_code(locale));
  if (const auto path = tools::data_path("ui-locale")) {
    // The new language is already in force, so a failed write is traced and the call still returns
    // true.
    if (auto written = base::write_file_durably(*path, code); !written) {
      tools::trace_note_line("i18n", "язык не сохранён: " + base::os_error_text(written.error()));
    }
  }
  tools::trace_note_line("i18n", "язык интерфейса: " + code);
  return true;
}

std::vector<std::string> detect_os_language(const EnvReader& getenv) {
  std::vector<std::string> names;
  if (auto language = getenv("LANGUAGE")) {
    std::string_view rest = *language;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // With no colon left, find gives npos and substr takes the whole rest; de::en yields de and
      // en, the empty piece being skipped.
      const auto piece = rest.substr(0, colon);
      if (!piece.empty()) names.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = getenv(name); value && !value->empty()) names.push_back(*value);
  }
  return names;
}

std::vector<std::string> detect_os_language() {
  return detect_os_language([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  });
}

std::optional<std::string> resolve_ui_locale(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (base::utf8_fault(name)) continue;
    std::string tag(base::trim_unicode_space(name));
    // en_US.UTF-8 is cut to en_US here and ends as en-US; C.UTF-8 becomes C, which the check below
    // skips.
    tag = tag.substr(0, tag.find_first_of("@."));
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    const auto first = tag.find_first_not_of('-');
    if (first == std::string::npos) continue;
    tag = tag.substr(first, tag.find_last_not_of('-') - first + 1);
    if (base::ascii_iequals(tag, "c") || base::ascii_iequals(tag, "posix")) continue;
    bool plain = true;
    for (char c : tag) {
      plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    }
    if (plain) return tag;
  }
  return std::nullopt;
}

}  // namespace nivora::core_services
