// Video projects: a folder with a marker, three source files and a media folder; the file list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "src/video/video.hpp"
#include "tools/args.hpp"
#include "tools/paths.hpp"

namespace nivora::video {

namespace {

// Creates video projects and recognises existing ones by a marker file in the folder.
// video_project either describes the project already there or validates the sizes and timing,
// fills the source templates, writes them and puts the marker down last, undoing its work on
// failure. project_dir_check is the gate for callers that need an existing project, and it goes by
// the marker alone. Both outcomes of video_project take their file list from the same bounded
// walk.
constexpr std::string_view kMarkerName = "nivora-video.json";
constexpr std::size_t kMaxListed = 200;
// Counted from src or public as level 1, so src/a/b/c/x.ts is listed and src/a/b/c/d is not
// entered.
constexpr int kMaxDepth = 4;

// Uses stat, which follows links, so a link to a regular file counts; a missing path or a failed
// call gives false.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A JSON unsigned integer (a number with a decimal point, a negative one, text or null count as absent).
std::optional<std::uint64_t> unsigned_arg(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  // The unsigned case is read first because a value above the signed 64-bit maximum would not
  // survive the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::string replaced(std::string text, std::string_view key, const std::string& value) {
  // The search resumes after the inserted value, so a value that contained the key would not be
  // replaced again without end.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Appends to the one list shared by the whole recursion, so the limit holds for all folders
// together. A folder that cannot be read adds nothing, and an error during reading ends that
// folder with the entries collected so far.
void walk(const fs::path& project, const fs::path& folder, int depth, std::vector<std::string>& files) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  // Sorted by name within each folder, so the list reads the same on every call.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    if (files.size() >= kMaxListed) return;
    std::error_code status_error;
    // The entry itself is examined, not what it points to: symbolic links are neither listed nor
    // entered, so the walk cannot leave the project or go round in a circle.
    const auto status = entry.symlink_status(status_error);
    if (status_error) continue;
    if (fs::is_regular_file(status)) {
      files.push_back(tools::path_text(entry.path().lexically_relative(project).generic_string()));
    } else if (fs::is_directory(status) && depth < kMaxDepth) {
      walk(project, entry.path(), depth + 1, files);
    }
  }
}

// Width, height, fps and seconds of the call play no part here: an existing project is described,
// not changed.
Json existing_project(const fs::path& project) {
  return Json{{"path", tools::path_text(project)},
              {"created", false},
              {"files", list_project_files(project)},
              {"next", "Проект уже есть: прочитай нужные файлы, правь edit_file, проверяй video_preview"}};
}

}  // namespace

std::vector<std::string> list_project_files(const fs::path& project) {
  std::vector<std::string> files;
  // src goes first, so when it alone fills the 200 places public is not walked.
  for (const char* folder : {"src", "public"}) {
    if (files.size() >= kMaxListed) break;
    walk(project, project / folder, 1, files);
  }
  return files;
}

// Turns the path argument into an absolute project folder. Only the presence of the marker is
// tested, its content is not read, and the three source files are not looked for.
std::expected<fs::path, base::Failure> project_dir_check(const Json& args) {
  auto path = tools::required_str_arg(args, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto project = tools::absolute_path(*path);
  if (!project) return std::unexpected(std::move(project.error()));
  if (!regular_file(*project / kMarkerName)) {
    return std::unexpected(
        base::not_found(tools::path_text(*project) + " — не проект ролика: создай его video_project"));
  }
  return *project;
}

std::expected<Json, base::Failure> video_project(const Json& args) {
  auto path = tools::required_str_arg(args, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto absolute = tools::absolute_path(*path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  const fs::path project = *absolute;
  // Must precede the check for an occupied folder, which would refuse every existing project
  // because the marker itself makes the folder non-empty.
  if (regular_file(project / kMarkerName)) return existing_project(project);

  std::error_code ec;
  if (fs::is_directory(project, ec)) {
    fs::directory_iterator it(project, ec);
    // An existing but empty folder passes and becomes the project.
    if (!ec && it != fs::directory_iterator()) {
      return std::unexpected(base::Failure(
          "Папка " + tools::path_text(project) + " уже занята и это не проект ролика: выбери новую папку для проекта",
          base::FailureKind::already_exists));
    }
  }
  // Width and height when the arguments do not give them: an upright 1080 by 1920 frame.
  std::uint64_t sides[2] = {1080, 1920};
  const char* keys[2] = {"width", "height"};
  for (int i = 0; i < 2; ++i) {
    if (auto given = unsigned_arg(args, keys[i])) sides[i] = *given;
    // A wrong size is refused rather than adjusted: 1081 is an error because it is odd. A negative
    // or fractional width counts as absent, so it leaves 1080 in place.
    if (sides[i] < 16 || sides[i] > 7680 || sides[i] % 2 != 0) {
      return std::unexpected(base::bad_arguments(std::string(keys[i]) + " — чётное число от 16 до 7680 пикселей"));
    }
  }
  // Unlike the sides, the frame rate is pulled into range: 0 becomes 1 and 500 becomes 120.
  const std::uint64_t fps = std::clamp<std::uint64_t>(unsigned_arg(args, "fps").value_or(30), 1, 120);
  double seconds = 15;
  if (const auto it = args.find("seconds"); it != args.end() && it->is_number())
    seconds = std::clamp(it->get<double>(), 1.0, 600.0);
  // Rounded to whole frames: 30 fps for 15 seconds gives 450, and for 1.25 seconds 37.5 becomes
  // 38. The limits above keep the result between 1 and 72000.
  const auto frames = static_cast<std::uint64_t>(std::llround(static_cast<double>(fps) * seconds));

  // A project that cannot be made whole (a full disk) leaves the folder as it was: absent, or empty.
  const auto before = fs::symlink_status(project, ec);
  // Recorded before create_directories, because afterwards the folder exists in either case and
  // fail could not tell which state to restore.
  const bool existed = fs::exists(before);
  const bool empty_folder = fs::is_directory(before);  // a folder with anything in it was refused above
  // Every failure from here on goes through this. A folder that was there and empty loses only
  // src, public and the marker; one that did not exist is removed whole.
  const auto fail = [&](std::string text) -> std::expected<Json, base::Failure> {
    std::error_code ignored;
    if (empty_folder) {
      fs::remove_all(project / "src", ignored);
      fs::remove_all(project / "public", ignored);
      fs::remove(project / kMarkerName, ignored);
    } else if (!existed) {
      fs::remove_all(project, ignored);
    }
    return std::unexpected(std::move(text));
  };
  fs::create_directories(project / "src", ec);
  if (ec) return fail(ec.message());
  fs::create_directories(project / "public", ec);
  if (ec) return fail(ec.message());
  std::string root(assets::root_tsx());
  // The template carries named placeholders; each is replaced wherever it occurs, using the
  // checked numbers that are also returned under composition.
  root = replaced(root, "@WIDTH@", std::to_string(sides[0]));
  root = replaced(root, "@HEIGHT@", std::to_string(sides[1]));
  root = replaced(root, "@FPS@", std::to_string(fps));
  root = replaced(root, "@FRAMES@", std::to_string(frames));
  for (const auto& [name, text] : {std::pair{"index.ts", std::string(assets::index_ts())}, std::pair{"Root.tsx", root},
                                   std::pair{"Main.tsx", std::string(assets::main_tsx())}}) {
    if (auto written = tools::write_whole_file(project / "src" / name, text); !written)
      return fail(std::move(written.error()));
  }
  // The marker goes last: a folder that failed half-way is not taken for a project.
  const Json marker = {{"kind", "nivora-video-project"},
                       {"created_at", utc_timestamp(std::chrono::system_clock::now())},
                       {"remotion", kRemotionVersion}};
  if (auto written = tools::write_whole_file(project / kMarkerName, marker.dump(2)); !written)
    return fail(std::move(written.error()));
  return Json{
      {"path", tools::path_text(project)},
      {"created", true},
      {"composition",
       {{"id", "Main"}, {"width", sides[0]}, {"height", sides[1]}, {"fps", fps}, {"durationInFrames", frames}}},
      {"files", list_project_files(project)},
      {"next",
       "Картинки, логотип и звуки положи в public/ (copy_file) и бери через staticFile(\"имя\"); код сцен — в src/"}};
}

}  // namespace nivora::video
