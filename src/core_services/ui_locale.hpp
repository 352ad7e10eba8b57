// The core's interface language (ru or en) for the few texts the native side shows itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::core_services {

enum class UiLocale : std::uint8_t { ru = 0, en = 1 };

// Read at the moment a text is built; never cache it.
[[nodiscard]] UiLocale current_ui_locale();
[[nodiscard]] std::string_view ui_locale_code(UiLocale locale);

// Trimmed text equal to "en" ignoring ASCII case is English; anything else (en-US, english, "") Russian.
[[nodiscard]] UiLocale parse_ui_locale(std::string_view text);

enum class NativeText {
  app_name,
  tray_open_tasks,
  tray_quit,
  pick_attachment_files,
  pick_attachment_folder,
  pick_working_folder,
  pick_save_location,
  microphone_fallback,
};
[[nodiscard]] std::string_view native_text(NativeText key, UiLocale locale);
[[nodiscard]] std::string_view native_text(NativeText key);  // in the current language

// Takes the language saved in the data folder's `ui-locale`; a missing, unreadable, non-UTF-8 or
// blank file leaves the current language. Never fails, traces nothing.
void load_ui_locale();

// The body of `set_ui_locale`. Only a real change writes `ui-locale` and traces, once per change.
// Returns true when the language changed (the caller then refreshes the native texts it shows).
bool apply_ui_locale(std::string_view text);
// Who refreshes the native texts on show (the tray) after a real change; set once at start-up.
void set_ui_locale_listener(std::function<void()> listener);
void notify_ui_locale_changed();

// The OS's UI language names, most preferred first: the entries of LANGUAGE (colon separated),
// then LC_ALL, LC_MESSAGES and LANG. `getenv` is injectable for tests.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::vector<std::string> detect_os_language(const EnvReader& getenv);
[[nodiscard]] std::vector<std::string> detect_os_language();

// The first name that normalises to a language tag (sr_Latn_RS@latin -> sr-Latn-RS), or nothing.
[[nodiscard]] std::optional<std::string> resolve_ui_locale(const std::vector<std::string>& names);

}  // namespace nivora::core_services
