// The running processes of this machine, from /proc.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nivora::tools::system {

// The program name of every running process: the file name of its executable, else of the first
// word of its command line; kernel threads (no command line) are not programs and are left out.
// Names repeat when a program runs several times. Invalid UTF-8 is replaced.
[[nodiscard]] std::vector<std::string> running_process_names(const std::filesystem::path& proc = "/proc");

}  // namespace nivora::tools::system
