// The work folder of one conversion, free names for its results, and file sizes in words.
#include "src/convert/outputs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/files.hpp"
#include "tools/paths.hpp"

namespace nivora::convert {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself without following links, so a dangling symlink still occupies its
// name.
bool taken(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status);  // a failure to read the metadata counts as free
}

// Number 1 is the plain name; from 2 on it is "report (2).pdf". An empty extension adds no dot.
std::string numbered(std::string_view stem, int number, std::string_view extension) {
  const std::string dot_extension = extension.empty() ? "" : "." + std::string(extension);
  if (number == 1) return std::string(stem) + dot_extension;
  return std::string(stem) + " (" + std::to_string(number) + ")" + dot_extension;
}

// rename(2) that fails with EEXIST instead of replacing; file systems without the flag get link and unlink,
// which refuse an existing target too.
int rename_without_replace(const fs::path& from, const fs::path& to) {
  // Returns 0 or an errno value. The kernel checks and renames in one step, so no other process
  // can slip a file in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

// Lies inside the output folder, so results can be moved out by renaming, which does not work
// across file systems. Missing parents are created too.
std::expected<fs::path, base::Failure> make_temp_dir(const fs::path& parent) {
  const fs::path path = parent / (".nivora-convert-" + new_uuid_text());
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec)
    return std::unexpected("Не удалось создать временную папку в " + tools::path_text(parent) + ": " +
                           base::os_error_text(ec));
  return path;
}

// Only a look: the name is not reserved and may be gone by the time it is used, which is why
// place_under_free_name moves without replacing and asks again. After 999 taken names a UUID makes
// the name unique.
fs::path unique_output_path(const fs::path& folder, std::string_view stem, std::string_view extension) {
  for (int i = 1; i <= 999; ++i) {
    const fs::path candidate = folder / numbered(stem, i, extension);
    if (!taken(candidate)) return candidate;
  }
  return folder /
         (std::string(stem) + " (" + new_uuid_text() + ")" + (extension.empty() ? "" : "." + std::string(extension)));
}

std::expected<fs::path, base::Failure> place_under_free_name(const fs::path& from, const fs::path& folder,
                                                             std::string_view stem, std::string_view extension) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path target = unique_output_path(folder, stem, extension);
    const int error = rename_without_replace(from, target);
    if (error == 0) return target;
    // Only EEXIST is worth another round; other errors, such as a full disk or missing rights, end
    // the attempt at once.
    if (error != EEXIST) {
      return std::unexpected("Не удалось положить " + tools::path_text(target) +
                             " на место: " + base::os_error_text(std::error_code(error, std::generic_category())));
    }
    // Someone made that name between the look and the move: the next free one.
  }
  return std::unexpected("Не удалось положить " + tools::path_text(folder / stem) + " на место: все имена заняты");
}

// Converts inside a work folder, then moves each result under a free name, so unfinished output
// never appears under a final name. The run is taken by value because its work path is filled in
// here.
std::expected<std::vector<ConvertedFile>, base::Failure> convert_file_outputs(ConverterRun run,
                                                                              const fs::path& out_dir) {
  auto work = make_temp_dir(out_dir);
  if (!work) return std::unexpected(work.error());
  run.work = *work;
  // Declared before the converter runs, so it covers the early returns as well; results must have
  // left the work folder before this scope ends.
  const RemoveOnExit remove_work{*work};

  auto produced = convert_file_run(run);
  if (!produced) return std::unexpected(produced.error());
  fs::path destination = out_dir;
  // Up to 10 results go straight into the output folder; 11 or more get a folder of their own,
  // named after the first input.
  if (produced->size() >= 11) {
    const std::string base =
        file_stem_or_default(run.inputs.front()) + (run.action == ConvertAction::frames ? " — кадры" : " — страницы");
    destination.clear();
    // An empty destination means no free name has been found yet, which also ends the loop at the
    // first hit.
    for (int i = 1; i <= 999 && destination.empty(); ++i) {
      const fs::path candidate = out_dir / (i == 1 ? base : base + " (" + std::to_string(i) + ")");
      if (!taken(candidate)) destination = candidate;
    }
    if (destination.empty()) destination = out_dir / (base + " (" + new_uuid_text() + ")");
    std::error_code ec;
    // An already existing folder is no error here, so files inside it are still placed through the
    // free-name search.
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(base::os_error_text(ec));
  }
  std::vector<ConvertedFile> placed;
  for (const auto& file : *produced) {
    const std::string stem = file_stem_or_default(file);
    std::string extension = lowercase_extension(file);
    // A result without an extension takes the requested format as its extension.
    if (extension.empty()) extension = run.format;
    auto target = place_under_free_name(file, destination, stem, extension);
    if (!target) return std::unexpected(target.error());
    ConvertedFile converted{*target, std::nullopt};
    const std::string wanted = stem + "." + extension;
    // A different name means the wanted one was occupied, for example "page (2).png" instead of
    // "page.png", and the user is told through the note.
    if (target->filename() != wanted) {
      converted.note =
          "Имя «" + wanted + "» было занято — сохранено как «" + tools::path_text(target->filename()) + "»";
    }
    placed.push_back(std::move(converted));
  }
  return placed;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " байт";
  double value;
  const char* unit;
  // The switch to МБ comes at 1000 КБ rather than 1024, which avoids four-digit values such as
  // "1010 КБ"; 1024000 bytes is 0.977 and prints as "1,0 МБ".
  if (bytes < 1024000) {
    value = static_cast<double>(bytes) / 1024;
    unit = "КБ";
  } else if (bytes < (1ull << 30)) {
    value = static_cast<double>(bytes) / (1024.0 * 1024);
    unit = "МБ";
  } else {
    value = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
    unit = "ГБ";
  }
  char text[32];
  // One decimal below 10, none from there on: 1536 bytes give "1,5 КБ", 15 MiB gives "15 МБ".
  if (value < 10) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%.0f", value);
  }
  std::string out = text;
  // The Russian text uses a decimal comma.
  for (char& c : out) {
    if (c == '.') c = ',';
  }
  return out + " " + unit;
}

}  // namespace nivora::convert
