// The sandbox for untrusted documents, on bubblewrap.
#include "src/convert/sandbox.hpp"

#include <cctype>
#include <cstdio>

#include "tools/system/program_locator.hpp"

namespace nivora::convert {

namespace fs = std::filesystem;

namespace {

// What a renderer reads of /etc: the linker's cache, the fonts' settings and the programs' own settings.
// Nothing else of /etc (the accounts, the host's names and secrets) is there.
constexpr const char* kEtc[] = {"/etc/ld.so.cache", "/etc/fonts",     "/etc/alternatives", "/etc/libreoffice",
                                "/etc/chromium.d",  "/etc/localtime", "/etc/mime.types"};

}  // namespace

std::expected<SandboxCommand, base::Failure> sandboxed_command(
    const fs::path& program, const std::vector<std::string>& args, const fs::path& source_folder, const fs::path& work,
    const std::vector<std::pair<fs::path, std::string>>& extra) {
  auto bwrap = tools::system::locate_program_binary("bwrap");
  if (!bwrap) {
    return std::unexpected(
        std::string("нет bubblewrap (пакет Debian bubblewrap): без песочницы документ извне не открывается"));
  }
  std::error_code ec;
  const fs::path source = fs::canonical(source_folder, ec);
  if (ec) return std::unexpected("папка документа недоступна: " + source_folder.string());
  if (source == source.root_path()) {
    return std::unexpected(std::string("документ лежит в корне файловой системы: перенеси его в папку"));
  }
  SandboxCommand command{*bwrap, {}};
  auto& a = command.args;
  // The uid inside is nobody's; the real one is kept outside, so no file needs handing over.
  a = {"--unshare-all", "--die-with-parent", "--uid", "65534", "--gid", "65534", "--ro-bind", "/usr", "/usr"};
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code error;
    if (fs::is_symlink(top, error)) {
      a.insert(a.end(), {"--symlink", fs::read_symlink(top, error).string(), top});
    } else if (fs::is_directory(top, error)) {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  for (const char* path : kEtc) a.insert(a.end(), {"--ro-bind-try", path, path});
  // The fonts' cache, so that the fonts are not scanned again at every run.
  a.insert(a.end(), {"--ro-bind-try", "/var/cache/fontconfig", "/var/cache/fontconfig"});
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/dev/shm", "--tmpfs", "/tmp"});
  for (const auto& [host, inside] : extra) a.insert(a.end(), {"--ro-bind", host.string(), inside});
  a.insert(a.end(), {"--ro-bind",
                     source.string(),
                     std::string(kSandboxSource),
                     "--bind",
                     work.string(),
                     std::string(kSandboxWork),
                     "--chdir",
                     std::string(kSandboxWork),
                     "--clearenv",
                     "--setenv",
                     "HOME",
                     std::string(kSandboxWork),
                     "--setenv",
                     "PATH",
                     "/usr/bin:/bin",
                     "--setenv",
                     "LANG",
                     "C.UTF-8",
                     "--",
                     program.string()});
  a.insert(a.end(), args.begin(), args.end());
  return command;
}

std::string sandbox_source_address(const fs::path& file_name) {
  std::string encoded = "file://" + std::string(kSandboxSource) + "/";
  for (unsigned char c : file_name.filename().string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  return encoded;
}

}  // namespace nivora::convert
