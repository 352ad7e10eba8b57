/*
 * Turns a bare program name into an ordered list of candidate paths and takes the first that is an
 * executable file. PATH folders come first, then the links folder, then versioned folders under
 * the install roots, then the package folders. locate_program_binary puts a process-wide map in
 * front of that search, checks a remembered file again before returning it, and stores what a
 * fresh search finds. The map is shared between threads under one mutex, and
 * forget_located_program drops an entry so that the next lookup searches again.
 */
#include "tools/system/program_locator.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/text.hpp"
#include "tools/path_env.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {

namespace fs = std::filesystem;

namespace {

std::mutex g_cache_mutex;
// Hold g_cache_mutex for any use of the returned map. Keys are lower-cased names.
std::map<std::string, fs::path>& cache() {
  static std::map<std::string, fs::path> entries;
  return entries;
}

// Follows symbolic links, so a dangling one is rejected. Directories are excluded because X_OK on
// a directory means it may be entered, not run.
bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// ImageMagick 6 (Debian's) has no `magick`; its `convert` takes the same arguments as `magick`.
bool is_imagemagick_convert(const fs::path& path) {
  std::error_code ec;
  // The name is judged after resolving links, since `convert` may be a link to a file such as
  // convert-im6.q16.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  const std::string name = base::lower_text(real.filename().string());
  return name.starts_with("convert-im") || name.find("magick") != std::string::npos;
}

}  // namespace

LocatorSources this_machine_locator_sources() {
  LocatorSources s;
  const auto sources = system_path_sources();
  for (const auto& dir : path_directory_list(sources)) s.path_dirs.emplace_back(dir);
  if (sources.links_folder) s.links_folder = fs::path(*sources.links_folder);
  s.install_roots = {"/opt", "/usr/lib", "/usr/local/lib"};
  s.package_bins = {"/snap/bin"};
  return s;
}

std::vector<std::string> install_folder_patterns(std::string_view lowered_name) {
  if (lowered_name == "soffice") return {"libreoffice*/program"};
  if (lowered_name == "ebook-convert") return {"calibre"};
  if (lowered_name == "magick") return {"ImageMagick*/bin"};
  if (lowered_name == "pandoc") return {"pandoc*/bin"};
  if (lowered_name == "ffmpeg" || lowered_name == "ffprobe") return {"ffmpeg*/bin", "ffmpeg*"};
  return {};
}

std::vector<fs::path> expand_install_pattern(const fs::path& root, std::string_view pattern) {
  std::vector<fs::path> folders{root};
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string part(pattern.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    std::vector<fs::path> next;
    if (part.back() == '*') {
      const std::string prefix = base::lower_text(part.substr(0, part.size() - 1));
      for (const auto& folder : folders) {
        std::vector<fs::path> matched;
        std::error_code ec;
        // A folder that is missing or can't be read sets ec and contributes no matches.
        for (fs::directory_iterator it(folder, ec), stop; !ec && it != stop; it.increment(ec)) {
          std::error_code type_ec;
          if (!fs::is_directory(it->path(), type_ec)) continue;
          if (base::lower_text(it->path().filename().string()).starts_with(prefix)) matched.push_back(it->path());
        }
        std::sort(matched.begin(), matched.end());
        next.insert(next.end(), matched.rbegin(), matched.rend());
      }
    } else {
      // A literal part is appended without a check that it exists; is_executable_file weeds out
      // the dead candidates later.
      for (const auto& folder : folders) next.push_back(folder / part);
    }
    folders = std::move(next);
  }
  return folders;
}

std::optional<fs::path> find_program_binary(std::string_view name, const LocatorSources& sources) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string key = base::lower_text(name);
  std::vector<fs::path> candidates;
  // The file name keeps the caller's case; the lower-cased key selects patterns and the magick
  // fallback.
  for (const auto& dir : sources.path_dirs) candidates.push_back(dir / std::string(name));
  if (sources.links_folder) candidates.push_back(*sources.links_folder / std::string(name));
  for (const auto& root : sources.install_roots) {
    for (const auto& pattern : install_folder_patterns(key)) {
      for (const auto& folder : expand_install_pattern(root, pattern)) candidates.push_back(folder / std::string(name));
    }
  }
  for (const auto& dir : sources.package_bins) candidates.push_back(dir / std::string(name));
  for (const auto& candidate : candidates) {
    if (is_executable_file(candidate)) return candidate;
  }
  if (key == "magick") {
    // The recursion ends after one level, because the inner call's key is "convert".
    if (auto convert = find_program_binary("convert", sources); convert && is_imagemagick_convert(*convert)) {
      return convert;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> locate_program_binary(std::string_view name) {
  const std::string key = base::lower_text(name);
  {
    // The lock is released before the disk search, so two threads may search for the same name and
    // the later store wins.
    std::lock_guard lock(g_cache_mutex);
    if (auto it = cache().find(key); it != cache().end() && is_executable_file(it->second)) return it->second;
  }
  auto found = find_program_binary(name, this_machine_locator_sources());
  // A miss is not remembered, so a program installed later is found without a call to
  // forget_located_program.
  if (found) {
    std::lock_guard lock(g_cache_mutex);
    cache()[key] = *found;
  }
  return found;
}

void forget_located_program(std::string_view name) {
  std::lock_guard lock(g_cache_mutex);
  cache().erase(base::lower_text(name));
}

}  // namespace nivora::tools::system
