// video_preview and video_render: the runtime and the project checked, the runner's arguments, the
// backup of an output that is about to be replaced.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/staged_file.hpp"
#include "base/text.hpp"
#include "src/video/video.hpp"
#include "tools/args.hpp"
#include "tools/backup.hpp"
#include "tools/paths.hpp"

namespace nivora::video {

namespace {

// Turns the arguments of the two tools into command lines for the video runner. Both first check
// the runtime and then the project, so no process starts and no file is touched for a call that
// cannot work. A preview returns the runner's answer as it is. A render also settles the output
// name, takes a backup, lets the runner write to staged files, and then rewrites the answer so
// that it names the final files.
constexpr std::size_t kMaxStills = 12;

// A missing, non-text or blank value falls back to "Main", the id that video_project reports for a
// new project.
std::string composition_id(const Json& args) {
  const auto it = args.find("composition");
  if (it != args.end() && it->is_string()) {
    const std::string_view trimmed = base::trim_unicode_space(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Main";
}

// Entries that are not numbers are skipped without an error: [1, "x", 2.5] gives 1 and 2.5, and
// anything but an array gives an empty list.
std::vector<double> numbers(const Json& args, const char* key) {
  std::vector<double> out;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& value : *it) {
    if (value.is_number()) out.push_back(value.get<double>());
  }
  return out;
}

// to_chars writes the shortest text that reads back as the same double and ignores the locale, so
// 1.5 is "1.5" with a point and 2.0 is "2".
std::string shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Letter case does not matter, so clip.MP4 passes. A file called just .mp4 is refused, because the
// library treats such a name as having no extension.
bool has_mp4_extension(const fs::path& path) {
  return base::ascii_lower(path.extension().string()) == ".mp4";
}

// Names the video after its project folder: /videos/intro/ first loses its trailing separator,
// whose file name part is empty, and gives /videos/intro/intro.mp4. For the root folder no name is
// left and the fixed one is used.
fs::path default_output(fs::path project) {
  while (project.has_relative_path() && project.filename().empty()) project = project.parent_path();
  const std::string name = tools::path_text(project.filename());
  return project / (name.empty() || name == "." || name == ".." ? std::string("ролик.mp4") : name + ".mp4");
}

}  // namespace

std::expected<Json, base::Failure> video_preview(const Json& given, const tools::CancelToken* cancel) {
  const Json args = given.is_object() ? given : Json::object();
  auto runtime = video_runtime_check();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto project = project_dir_check(args);
  if (!project) return std::unexpected(std::move(project.error()));
  std::vector<std::string> command{"stills", tools::path_text(*project), composition_id(args)};
  // The prefix sets moments in seconds apart from the bare frame numbers added below: 1.5 seconds
  // is passed as s:1.5 and frame 45 as 45.
  for (const double moment : numbers(args, "seconds")) command.push_back("s:" + shortest(moment));
  std::size_t frames = 0;
  for (const double frame : numbers(args, "frames")) {
    // The counter is compared before it grows, so twelve frames pass and the thirteenth ends the
    // loop.
    if (frames++ == kMaxStills) break;
    // Negative frames become 0 and fractions are rounded, so -3 gives 0 and 12.5 gives 13.
    command.push_back(std::to_string(static_cast<long long>(std::round(std::max(frame, 0.0)))));
  }
  return run_video_runner(*runtime, command, *runtime / "workspace", std::chrono::seconds(600), cancel);
}

std::expected<Json, base::Failure> video_render(const Json& given, const tools::CancelToken* cancel) {
  const Json args = given.is_object() ? given : Json::object();
  auto runtime = video_runtime_check();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto project = project_dir_check(args);
  if (!project) return std::unexpected(std::move(project.error()));
  const std::string id = composition_id(args);
  fs::path output;
  const auto given_output = args.find("output");
  if (given_output != args.end() && given_output->is_string() &&
      !base::trim_unicode_space(given_output->get_ref<const std::string&>()).empty()) {
    auto absolute = tools::absolute_path(given_output->get_ref<const std::string&>());
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    output = *absolute;
  } else {
    output = default_output(*project);
  }
  // Applies to the default name as well as a given one, and stands before the backup so that a
  // wrong extension changes nothing on disk.
  if (!has_mp4_extension(output)) return std::unexpected(base::bad_arguments("output — путь к файлу .mp4"));
  // Taken before anything is written beside the output; if it fails, the render does not start.
  auto backup = tools::insure_before_change(output, "video_render");
  if (!backup) return std::unexpected(std::move(backup.error()));
  if (auto parents = tools::ensure_parent_dirs(output); !parents) return std::unexpected(std::move(parents.error()));
  // The encoder writes the video and its cover into temporary files of the staged route beside their
  // names; they take the names only when both are whole, so a full disk or a render that fails half-way
  // leaves the files there as they were and nothing beside them.
  fs::path cover = output;
  // The cover shares the video's folder and stem: intro.mp4 goes with intro.jpg.
  cover.replace_extension(".jpg");
  auto staged_video = base::StagedFile::create(output, std::nullopt);
  if (!staged_video) return std::unexpected("Видео не записано: " + std::string(staged_video.error()));
  auto staged_cover = base::StagedFile::create(cover, std::nullopt);
  if (!staged_cover) return std::unexpected("Видео не записано: " + std::string(staged_cover.error()));
  auto done = run_video_runner(*runtime,
                               {"render", tools::path_text(*project), id, tools::path_text(output),
                                tools::path_text(staged_video->path()), tools::path_text(staged_cover->path())},
                               *runtime / "workspace", std::chrono::seconds(2400), cancel);
  if (!done) return std::unexpected(std::move(done.error()));
  // Reads a byte count from the runner's answer; a missing, negative or non-integer value counts
  // as not reported, and the render then fails before any file is placed.
  const auto size_of = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = done->find(key);
    if (it == done->end() || !it->is_number_integer() || *it < 0) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const auto video_bytes = size_of("bytes");
  const auto cover_bytes = size_of("cover_bytes");
  if (!video_bytes || !cover_bytes) return std::unexpected(std::string("Рендер не сообщил размер видео"));
  staged_video->expect_size(*video_bytes);
  staged_cover->expect_size(*cover_bytes);
  // Both files are finished before the loop below places either, so a failure here leaves both
  // final names untouched.
  for (base::StagedFile* file : {&*staged_video, &*staged_cover}) {
    if (auto finished = file->finish(); !finished) {
      return std::unexpected("Видео не записано (" + tools::path_text(output) + "): " + std::string(finished.error()));
    }
  }
  for (auto [file, name] : {std::pair{&*staged_video, &output}, std::pair{&*staged_cover, &cover}}) {
    if (auto placed = file->place_at(name->native()); !placed) {
      return std::unexpected("Видео не записано (" + tools::path_text(output) + "): " + std::string(placed.error()));
    }
  }
  (*done)["output"] = tools::path_text(output);
  (*done)["cover"] = tools::path_text(cover);
  // Needed only for the staged cover and not part of the tool's answer, while bytes stays in it.
  done->erase("cover_bytes");
  if (const auto bytes = done->find("bytes"); bytes != done->end() && bytes->is_number_integer() && *bytes >= 0) {
    (*done)["size_mb"] = std::round(bytes->get<double>() / 1048576.0 * 10) / 10;
  }
  // The outer value is the success checked earlier, the inner one an optional id, so backup_id
  // appears only when a backup was made.
  if (*backup) (*done)["backup_id"] = **backup;
  return done;
}

}  // namespace nivora::video
