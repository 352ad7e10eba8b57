// video_project and the project check; video_preview and video_render running render.mjs under
// Debian's node against the stand-in renderer packages of a runtime set up from the fixture archive.
#include "tests/video/video_fixture.hpp"

namespace nivora::video::testing {
namespace {

using ProjectTest = VideoTest;

// Creates a project from a path alone and checks both the answer and the files on disk. The
// default length is 15 seconds: 450 frames at 30 fps. The folder name has a space and Cyrillic
// letters, so path handling is exercised as well.
TEST_F(ProjectTest, ANewProjectWithDefaultsAndTheGivenValues) {
  const fs::path folder = root / "Видео НИВОРЫ/Promo";
  auto made = video_project(Json{{"path", folder.string()}});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ((*made)["created"], true);
  EXPECT_EQ((*made)["composition"],
            (Json{{"id", "Main"}, {"width", 1080}, {"height", 1920}, {"fps", 30}, {"durationInFrames", 450}}));
  EXPECT_EQ((*made)["files"], (Json::array({"src/Main.tsx", "src/Root.tsx", "src/index.ts"})));
  EXPECT_TRUE(fs::is_directory(folder / "public"));
  EXPECT_EQ(read_file(folder / "src/index.ts"),
            "import { registerRoot } from \"remotion\";\nimport { Root } from \"./Root\";\n\nregisterRoot(Root);\n");
  EXPECT_NE(read_file(folder / "src/Root.tsx")
                .find("<Composition id=\"Main\" component={Main} width={1080} height={1920} fps={30} "
                      "durationInFrames={450} />"),
            std::string::npos);
  // This marker file is what tells a project from any other folder, so its fields are read back
  // from disk and not from the answer.
  const Json marker = Json::parse(read_file(folder / "nivora-video.json"));
  EXPECT_EQ(marker["kind"], "nivora-video-project");
  EXPECT_EQ(marker["remotion"], "4.0.532");
  EXPECT_TRUE(marker["created_at"].get<std::string>().ends_with("+00:00"));

  // The same folder again is the existing project, whatever else the arguments say.
  auto again = video_project(Json{{"path", folder.string()}, {"width", -1}});
  // A width of -1 would be refused for a new folder. Success here shows that the arguments for the
  // size don't matter once the project exists.
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["created"], false);
  EXPECT_EQ((*again)["next"], "Проект уже есть: прочитай нужные файлы, правь edit_file, проверяй video_preview");
  EXPECT_EQ(project_dir_check(Json{{"path", folder.string()}}).value(), folder);
}

// Bad input is treated in three ways. A whole-number width or height that is odd or outside 16 to
// 7680 is refused; a whole-number fps is pulled into 1 to 120; a value of the wrong type, such as
// width 1280.0, fps 24.5 or seconds "10", falls back to the default. The length is fps times
// seconds, at least one second: 0.2 s at 30 fps gives 30 frames, and 0.5 s at 25 fps gives 25.
// 3600 s is cut to 18000 frames, and 2.5 s gives 75.
TEST_F(ProjectTest, SizesRatesAndLengths) {
  const struct {
    Json extra;
    std::optional<Json> composition;  // absent: refused
    // Compared when composition is absent. With both sizes wrong, as in 7682 by 3, the message is
    // about the width, which is checked first.
    std::string error;
  } cases[] = {
      {Json{{"width", 1081}}, std::nullopt, "width — чётное число от 16 до 7680 пикселей"},
      {Json{{"width", 14}}, std::nullopt, "width — чётное число от 16 до 7680 пикселей"},
      {Json{{"width", 7682}, {"height", 3}}, std::nullopt, "width — чётное число от 16 до 7680 пикселей"},
      {Json{{"height", 3}}, std::nullopt, "height — чётное число от 16 до 7680 пикселей"},
      {Json{{"width", 7680}, {"height", 16}},
       Json{{"width", 7680}, {"height", 16}, {"fps", 30}, {"durationInFrames", 450}}, ""},
      {Json{{"width", 1280.0}}, Json{{"width", 1080}, {"height", 1920}, {"fps", 30}, {"durationInFrames", 450}}, ""},
      {Json{{"fps", 0}}, Json{{"width", 1080}, {"height", 1920}, {"fps", 1}, {"durationInFrames", 15}}, ""},
      {Json{{"fps", 240}, {"seconds", 1}},
       Json{{"width", 1080}, {"height", 1920}, {"fps", 120}, {"durationInFrames", 120}}, ""},
      {Json{{"fps", 24.5}}, Json{{"width", 1080}, {"height", 1920}, {"fps", 30}, {"durationInFrames", 450}}, ""},
      {Json{{"seconds", 0.2}}, Json{{"width", 1080}, {"height", 1920}, {"fps", 30}, {"durationInFrames", 30}}, ""},
      {Json{{"seconds", 3600}}, Json{{"width", 1080}, {"height", 1920}, {"fps", 30}, {"durationInFrames", 18000}}, ""},
      {Json{{"seconds", 2.5}}, Json{{"width", 1080}, {"height", 1920}, {"fps", 30}, {"durationInFrames", 75}}, ""},
      {Json{{"fps", 25}, {"seconds", 0.5}},
       Json{{"width", 1080}, {"height", 1920}, {"fps", 25}, {"durationInFrames", 25}}, ""},
      {Json{{"seconds", "10"}}, Json{{"width", 1080}, {"height", 1920}, {"fps", 30}, {"durationInFrames", 450}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json args = c.extra;
    // Each case needs a folder of its own: in a folder that already holds a project, the arguments
    // under test would be ignored.
    args["path"] = (root / ("p" + std::to_string(++n))).string();
    auto made = video_project(args);
    if (!c.composition) {
      ASSERT_FALSE(made.has_value()) << args.dump();
      EXPECT_EQ(made.error(), c.error);
      // A refusal must not leave a marker behind, or the next call would take the folder for a
      // finished project. The counter was already raised above, so this is the folder of the
      // current case.
      EXPECT_FALSE(fs::exists(root / ("p" + std::to_string(n)) / "nivora-video.json"));
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error();
    Json composition = *c.composition;
    // The table leaves out the id, which is the same in all cases; it is added here because the
    // comparison covers the whole object.
    composition["id"] = "Main";
    EXPECT_EQ((*made)["composition"], composition) << args.dump();
  }
}

// An existing empty folder may become a project, but one hidden file is enough to make it
// occupied. The same occupied folder gives a different error and kind from project_dir_check,
// which looks for a project and doesn't create one.
TEST_F(ProjectTest, OccupiedFoldersAndTheCheckOfOtherTools) {
  fs::create_directories(root / "empty");
  EXPECT_TRUE(video_project(Json{{"path", (root / "empty").string()}}).has_value());
  fs::create_directories(root / "hidden");
  std::ofstream(root / "hidden/.keep") << "";
  EXPECT_EQ(
      video_project(Json{{"path", (root / "hidden").string()}}).error(),
      "Папка " + (root / "hidden").string() + " уже занята и это не проект ролика: выбери новую папку для проекта");
  // Makes a folder with the marker's name. It must not count as a marker, which has to be a
  // regular file; the parent is then just an occupied folder.
  fs::create_directories(root / "marker-folder/nivora-video.json");
  EXPECT_FALSE(video_project(Json{{"path", (root / "marker-folder").string()}}).has_value());
  EXPECT_EQ(project_dir_check(Json{{"path", (root / "hidden").string()}}).error(),
            (root / "hidden").string() + " — не проект ролика: создай его video_project");
  // The kinds the codes come from: an occupied folder, a folder that is no project, a bad size.
  EXPECT_EQ(video_project(Json{{"path", (root / "hidden").string()}}).error().kind(),
            base::FailureKind::already_exists);
  EXPECT_EQ(project_dir_check(Json{{"path", (root / "hidden").string()}}).error().kind(), base::FailureKind::not_found);
  EXPECT_EQ(video_project(Json{{"path", (root / "sized").string()}, {"width", 14}}).error().kind(),
            base::FailureKind::arguments);
  // A path of the wrong type is an argument error and not a missing project. The test fixes the
  // start of the message and leaves the rest open.
  EXPECT_TRUE(project_dir_check(Json{{"path", 3}}).error().starts_with("Нужен строковый аргумент path"));
}

// The walk has a depth limit: a file in src/a/b/c is listed, one in src/a/b/c/d is not. Files of
// public follow those of src, so public/logo.png is last in the list.
TEST_F(ProjectTest, TheFileListWalksSrcThenPublicUpTo200Files) {
  const fs::path folder = root / "big";
  ASSERT_TRUE(video_project(Json{{"path", folder.string()}}).has_value());
  fs::create_directories(folder / "src/a/b/c/d");
  std::ofstream(folder / "src/a/b/c/deep.ts") << "";
  std::ofstream(folder / "src/a/b/c/d/too-deep.ts") << "";
  std::ofstream(folder / "public/logo.png") << "";
  fs::create_symlink(folder / "public/logo.png", folder / "public/link.png");
  auto files = list_project_files(folder);
  EXPECT_NE(std::find(files.begin(), files.end(), "src/a/b/c/deep.ts"), files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), "src/a/b/c/d/too-deep.ts"), files.end());
  EXPECT_EQ(files.back(), "public/logo.png");
  // Numbers from 1000 up give all the names the same length. These 300 files alone exceed the
  // limit of 200, so src uses up the list and nothing from public gets in.
  for (int i = 0; i < 300; ++i) std::ofstream(folder / "src" / ("f" + std::to_string(1000 + i) + ".ts")) << "";
  files = list_project_files(folder);
  EXPECT_EQ(files.size(), 200u);
  EXPECT_TRUE(std::none_of(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("public/"); }));
}

// A runtime set up from the fixture archive once for the rendering tests.
class RenderTest : public VideoTest {
 protected:
  // Runs before each test. A failed ASSERT in here makes GoogleTest skip the test body, so the
  // tests can rely on the runtime and the project being there.
  void SetUp() override {
    ASSERT_TRUE(video_setup_from(serve(tar_xz(node_entries())), nullptr).has_value());
    // Setting up may have left entries in the log; without this, calls() could return them along
    // with those the test makes.
    fs::remove(log);
    project = root / "Promo";
    // 10 seconds at the default 30 fps make 300 frames, numbered 0 to 299. The frame numbers
    // expected in the tests below rest on this.
    ASSERT_TRUE(
        video_project(Json{{"path", project.string()}, {"width", 640}, {"height", 360}, {"seconds", 10}}).has_value());
  }
  fs::path project;
};

TEST_F(RenderTest, PreviewRendersTheStillsOfTheFramesAsked) {
  // The spaces around the composition name are trimmed, and the text "x" among the frames is
  // skipped without an error.
  auto stills = video_preview(Json{{"path", project.string()},
                                   {"composition", " Main "},
                                   {"seconds", {1, 2.25}},
                                   {"frames", {0, -3, 10.5, "x"}}},
                              nullptr);
  ASSERT_TRUE(stills.has_value()) << stills.error();
  // 30 fps: 1 s is frame 30, 2.25 s frame 67.5 → 68; then 0, -3 → 0 (a repeat), 10.5 → 11.
  std::vector<int> frames;
  for (const auto& call : calls("renderStill")) frames.push_back(call["frame"]);
  // Stills are rendered in the order of the request, seconds before frames, and are not sorted. A
  // frame that comes up twice is rendered once.
  EXPECT_EQ(frames, (std::vector<int>{30, 68, 0, 11}));
  ASSERT_EQ((*stills)["stills"].size(), 4u);
  const Json& first = (*stills)["stills"][0];
  EXPECT_EQ(first["frame"], 30);
  EXPECT_EQ(first["seconds"], 1.0);
  // The frame number in the file name is padded to four digits, so frame 30 becomes f0030.
  EXPECT_EQ(first["path"], (project / "out/stills/Main-f0030.png").string());
  for (const auto& still : (*stills)["stills"]) EXPECT_TRUE(fs::is_regular_file(still["path"].get<std::string>()));
  EXPECT_EQ(
      (*stills)["composition"],
      (Json{
          {"id", "Main"}, {"width", 640}, {"height", 360}, {"fps", 30}, {"durationInFrames", 300}, {"seconds", 10.0}}));
  EXPECT_FALSE(stills->contains("event"));

  // The bundle was built from the project's entry with the workspace's packages first.
  const auto bundle = calls("bundle");
  ASSERT_EQ(bundle.size(), 1u);
  EXPECT_EQ(bundle[0]["entryPoint"], (project / "src/index.ts").string());
  EXPECT_EQ(bundle[0]["rootDir"], (runtime / "workspace").string());
  EXPECT_EQ(bundle[0]["publicDir"], (project / "public").string());
  // Module folders are searched in this order, so the workspace's packages win over the project's
  // own, and the bundler's own entry is kept at the end.
  EXPECT_EQ(bundle[0]["modules"],
            (Json::array({(runtime / "workspace/node_modules").string(), "node_modules", "/bundler/own"})));
  EXPECT_FALSE(fs::exists(bundle[0]["outDir"].get<std::string>()));  // the temporary bundle is gone
  for (const auto& call : calls("renderStill")) EXPECT_EQ(call["browserExecutable"], render_browser()->string());

  // Without frames: the first, middle and last; more than 12 are cut.
  fs::remove(log);
  // The log was removed just above, so the calls read next belong to this preview alone.
  ASSERT_TRUE(video_preview(Json{{"path", project.string()}}, nullptr).has_value());
  frames.clear();
  for (const auto& call : calls("renderStill")) frames.push_back(call["frame"]);
  // The last frame is 299, one less than the length; the middle one is half of that cut down, 149.
  EXPECT_EQ(frames, (std::vector<int>{0, 149, 299}));
  fs::remove(log);
  // Frames 0 to 14 are all different and inside the clip, so neither the dropping of repeats nor
  // the range can explain the smaller count: 12 is the limit itself.
  Json many = Json::array();
  for (int i = 0; i < 15; ++i) many.push_back(i);
  auto twelve = video_preview(Json{{"path", project.string()}, {"frames", many}}, nullptr);
  ASSERT_TRUE(twelve.has_value()) << twelve.error();
  EXPECT_EQ((*twelve)["stills"].size(), 12u);
}

TEST_F(RenderTest, RenderWritesTheVideoAndItsCoverAndBacksUpAnOldOne) {
  setenv("NIVORA_FAKE_REMOTION_MP4_BYTES", std::to_string(5767168).c_str(), 1);  // 5.5 MiB
  auto first = video_render(Json{{"path", project.string()}}, nullptr);
  // Cleared before the first ASSERT, which would leave the test at once and let the setting reach
  // the tests that run after it.
  unsetenv("NIVORA_FAKE_REMOTION_MP4_BYTES");
  ASSERT_TRUE(first.has_value()) << first.error();
  // Without an output argument the video and the cover take the name of the project folder and are
  // put inside it.
  EXPECT_EQ((*first)["output"], (project / "Promo.mp4").string());
  EXPECT_EQ((*first)["cover"], (project / "Promo.jpg").string());
  EXPECT_EQ((*first)["bytes"], 5767168);
  EXPECT_EQ((*first)["size_mb"], 5.5);
  // Nothing was there to replace, so there is no backup. The second render below finds the first
  // video in its place and returns a backup_id.
  EXPECT_FALSE(first->contains("backup_id"));
  EXPECT_TRUE(fs::is_regular_file(project / "Promo.mp4"));
  EXPECT_TRUE(fs::is_regular_file(project / "Promo.jpg"));
  const auto media = calls("renderMedia");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0]["codec"], "h264");
  EXPECT_EQ(media[0]["crf"], 18);
  EXPECT_EQ(media[0]["pixelFormat"], "yuv420p");
  EXPECT_EQ(media[0]["colorSpace"], "bt709");
  const auto cover = calls("renderStill");
  ASSERT_EQ(cover.size(), 1u);
  // The cover is the first frame, rendered as a separate still after the same request.
  EXPECT_EQ(cover[0]["frame"], 0);
  EXPECT_EQ(cover[0]["imageFormat"], "jpeg");
  EXPECT_EQ(cover[0]["jpegQuality"], 90);

  auto second = video_render(Json{{"path", project.string()}}, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE((*second)["backup_id"].is_string());

  // The extension is accepted in capitals. The cover name replaces just the last extension, so
  // clip.final.MP4 gives clip.final.jpg and not clip.jpg.
  auto named =
      video_render(Json{{"path", project.string()}, {"output", (root / "out/clip.final.MP4").string()}}, nullptr);
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ((*named)["cover"], (root / "out/clip.final.jpg").string());
  // Another extension and no extension at all get the same refusal; .mp4 is not added for the
  // caller.
  for (const char* output : {"clip.mov", "clip"}) {
    EXPECT_EQ(video_render(Json{{"path", project.string()}, {"output", (root / output).string()}}, nullptr).error(),
              "output — путь к файлу .mp4");
  }
}

TEST_F(RenderTest, FailuresOfTheScriptReachTheAgent) {
  // An unknown composition is answered with the list of those that exist, so the caller can
  // correct the name.
  EXPECT_EQ(video_preview(Json{{"path", project.string()}, {"composition", "Intro"}}, nullptr).error(),
            "Композиции «Intro» нет. Есть: Main");
  setenv("NIVORA_FAKE_REMOTION_FAIL", "bundle", 1);
  // The bundler's resolution trace is dropped from the message.
  EXPECT_EQ(video_preview(Json{{"path", project.string()}}, nullptr).error(),
            "Module not found: Error: Can't resolve './Scene'");
  setenv("NIVORA_FAKE_REMOTION_FAIL", "render", 1);
  EXPECT_EQ(video_render(Json{{"path", project.string()}}, nullptr).error(), "Chrome crashed");
  // A render that fails half-way leaves neither a part of the video nor the file it was written to.
  setenv("NIVORA_FAKE_REMOTION_FAIL", "disk", 1);
  const fs::path clip = root / "clips" / "clip.mp4";
  EXPECT_EQ(video_render(Json{{"path", project.string()}, {"output", clip.string()}}, nullptr).error(),
            "ENOSPC: no space left on device, write");
  // The render created this folder itself, so it exists, and it must be empty after the failure.
  EXPECT_TRUE(fs::is_empty(clip.parent_path()));
  // A cover that fails after the whole video leaves the old video and cover in place, and nothing beside.
  {
    std::ofstream(clip) << "старое видео";
    std::ofstream(clip.parent_path() / "clip.jpg") << "старая обложка";
  }
  setenv("NIVORA_FAKE_REMOTION_FAIL", "still", 1);
  EXPECT_EQ(video_render(Json{{"path", project.string()}, {"output", clip.string()}}, nullptr).error(),
            "ENOSPC: no space left on device, write");
  EXPECT_EQ(read_file(clip), "старое видео");
  EXPECT_EQ(read_file(clip.parent_path() / "clip.jpg"), "старая обложка");
  // Exactly two entries, the old video and the old cover: a temporary file left next to them would
  // make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(clip.parent_path()), {}), 2);
  // The forced failure is switched off so that the errors below come from the project checks and
  // not from the renderer.
  unsetenv("NIVORA_FAKE_REMOTION_FAIL");
  // The marker stays, so the folder still counts as a project and the error names the missing
  // entry file. A folder that doesn't exist gets the other message, that it is no project.
  fs::remove(project / "src/index.ts");
  EXPECT_EQ(video_preview(Json{{"path", project.string()}}, nullptr).error(),
            "В проекте нет src/index.ts: " + project.string());
  EXPECT_EQ(video_preview(Json{{"path", (root / "nowhere").string()}}, nullptr).error(),
            (root / "nowhere").string() + " — не проект ролика: создай его video_project");
}

// This fixture sets up no runtime. Both paths are bad as well, one missing and one not a string,
// yet the answer is kNotReady: the runtime is checked before the arguments. With a runtime, the
// same missing folder is reported as no project.
TEST_F(ProjectTest, RenderingWithoutARuntimeIsRefusedBeforeTheProject) {
  EXPECT_EQ(video_preview(Json{{"path", (root / "nowhere").string()}}, nullptr).error(), kNotReady);
  EXPECT_EQ(video_render(Json{{"path", 5}}, nullptr).error(), kNotReady);
}

}  // namespace
}  // namespace nivora::video::testing
