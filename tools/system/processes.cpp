#include "tools/system/processes.hpp"

#include <fstream>
#include <iterator>

#include "base/utf8.hpp"

namespace nivora::tools::system {

namespace fs = std::filesystem;

std::vector<std::string> running_process_names(const fs::path& proc) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline_file(it->path() / "cmdline", std::ios::binary);
    std::string first_word;
    std::getline(cmdline_file, first_word, '\0');
    if (first_word.empty()) continue;  // a kernel thread, or a process that has just ended
    std::error_code link_ec;
    std::string name = fs::read_symlink(it->path() / "exe", link_ec).filename().string();
    // An executable replaced while running reads "name (deleted)".
    if (!link_ec && name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    if (link_ec || name.empty()) {
      const auto slash = first_word.find_last_of('/');
      name = slash == std::string::npos ? first_word : first_word.substr(slash + 1);
      // Programs that rewrite their command line ("sshd: user@pts/0") keep the program part.
      if (const auto colon = name.find(": "); colon != std::string::npos) name.resize(colon);
      if (const auto space = name.find(' '); space != std::string::npos) name.resize(space);
    }
    if (name.empty()) continue;
    names.push_back(base::lossy_utf8(name));
  }
  return names;
}

}  // namespace nivora::tools::system
