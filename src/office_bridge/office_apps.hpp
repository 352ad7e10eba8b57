// Which office applications this machine has: the bridge's Writer, Calc and Impress, and LibreOffice itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace nivora::office_bridge {

// The executable that serves the application key: "word", "excel" and "powerpoint" are LibreOffice's
// Writer, Calc and Impress driven through the bridge, so they count only when that component is installed
// and Debian's python3 can load the UNO module (python3-uno); "libreoffice" is soffice itself. Nothing for
// any other key or when the program is missing.
[[nodiscard]] std::optional<std::filesystem::path> find_office_programs(std::string_view key);

}  // namespace nivora::office_bridge
