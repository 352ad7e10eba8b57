// 7-Zip packs the folder into a work folder beside the destination; the archive then takes a free name.
#include "src/convert/archive.hpp"

#include "base/files.hpp"
#include "src/convert/outputs.hpp"
#include "tools/paths.hpp"
#include "tools/system/external_program.hpp"

namespace nivora::convert {

namespace fs = std::filesystem;

namespace {

// Counts by walking the tree without following folder links. A subfolder that may not be opened is
// passed over, and another error ends the walk with the count reached so far, so the number is for
// the answer's text and not a check of the archive.
std::uint64_t regular_files_inside(const fs::path& folder) {
  std::uint64_t count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // is_regular_file follows a link to its target, so links to files are ruled out by the second
    // test.
    if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) ++count;
  }
  return count;
}

}  // namespace

// A missing 7-Zip is a normal reply with an empty produced list, while a failed run or an unusable
// folder is an error. The destination is a folder; without one the archive lands beside the packed
// folder.
std::expected<PackedReply, base::Failure> create_archive_external(const fs::path& folder, const std::string& format,
                                                                  const std::optional<fs::path>& destination,
                                                                  const tools::CancelToken* cancel) {
  if (format == "zip") return std::unexpected(std::string("ZIP собирает create_archive"));
  auto program = locate_converter(ConverterKind::seven_zip);
  if (!program) return PackedReply{needs_program_reply("7zip", "", format), {}};
  fs::path target_folder = destination ? *destination : folder.parent_path();
  // A bare relative name such as "docs" has an empty parent path, which create_directories would
  // not accept.
  if (target_folder.empty()) target_folder = ".";
  std::error_code ec;
  fs::create_directories(target_folder, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  std::string base = tools::path_text(folder.filename());
  // A path with a trailing slash has an empty filename: "/a/docs/" gives "архив", not "docs".
  if (base.empty()) base = "архив";
  // Working on the destination's side keeps the unfinished archive away from its final name, and
  // the last step needs no copy between file systems.
  auto work = make_temp_dir(target_folder);
  if (!work) return std::unexpected(work.error());
  const RemoveOnExit remove_work{*work};

  const fs::path work_archive = *work / (base + "." + format);
  auto ran = tools::system::run_external_program(
      program->string(), {"a", "-t7z", "-mx=5", "-bb0", "-bd", work_archive.string(), folder.string()},
      std::chrono::seconds(1800), cancel, [] { return true; });
  if (!ran) return std::unexpected(ran.error());
  // Exit code 1 is 7-Zip's warning, for example a file it could not read while the rest was
  // packed. It counts as success, provided the archive really exists.
  if ((ran->exit_code != 0 && ran->exit_code != 1) || !fs::is_regular_file(work_archive, ec)) {
    return std::unexpected("7-Zip не собрал архив: " + tools::system::output_tail(*ran, 600));
  }
  auto placed = place_under_free_name(work_archive, target_folder, base, format);
  if (!placed) return std::unexpected(placed.error());
  const std::uint64_t size = fs::file_size(*placed, ec);
  // The archive is already in place here, so an unreadable size is shown as 0 and does not turn
  // the call into a failure.
  const std::uint64_t bytes = ec ? 0 : size;
  const std::uint64_t inside = regular_files_inside(folder);
  const std::string name = tools::path_text(placed->filename());
  Json file = Json::object();
  file["files_inside"] = inside;
  file["from"] = base;
  file["name"] = name;
  file["path"] = tools::path_text(*placed);
  file["size"] = bytes;
  file["size_text"] = size_text(bytes);
  Json data = Json::object();
  data["action"] = "pack";
  data["count"] = 1;
  data["done"] = true;
  data["engine"] = "7-Zip";
  data["files"] = Json::array({file});
  data["format"] = format;
  data["paths"] = Json::array({tools::path_text(*placed)});
  data["program"] = tools::path_text(*program);
  data["summary"] = Json::array(
      {"папка " + base + " (" + std::to_string(inside) + " файлов) → " + name + " (" + size_text(bytes) + ")"});
  return PackedReply{std::move(data), {*placed}};
}

}  // namespace nivora::convert
