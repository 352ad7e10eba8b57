// Where the application's icon theme lies: `share/icons` next to the executable (the build tree), else
// the install prefix's `share/icons` (the executable in `<prefix>/bin`); the icon's name in it is "nivora".
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace nivora::platform {

inline constexpr const char* kAppIconName = "nivora";

[[nodiscard]] inline std::optional<std::filesystem::path> app_icon_theme_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (const auto& folder :
       {exe.parent_path() / "share" / "icons", exe.parent_path().parent_path() / "share" / "icons"}) {
    if (std::filesystem::exists(folder / "hicolor" / "scalable" / "apps" / "nivora.svg", ec)) return folder;
  }
  return std::nullopt;
}

}  // namespace nivora::platform
