// The video runtime: its flags, the marker, and setup against the fixture archive on loopback (the
// download with its progress, a stop half-way, a wrong digest, archives that are not what they claim).
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "tests/video/video_fixture.hpp"
#include "tools/cancel.hpp"

namespace nivora::video::testing {
namespace {

// Installs the video runtime from an archive on a loopback server and checks what each outcome
// leaves on disk. serve() publishes the archive and returns its address with the matching digest;
// video_setup_from then downloads, unpacks, installs the packages and prepares the browser,
// reporting progress through a callback. The marker file carries the state between calls, so a
// later setup does only the missing steps. The failure tests look for leftovers in downloads,
// node.tmp and node, and every test has a runtime folder of its own, which does not exist at
// first.
bool executable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Only neighbouring repeats are folded: download, download, unpack gives download, unpack. A stage
// that came back later would show up twice, so comparing the result also checks the order of the
// stages.
std::vector<std::string> stages(const std::vector<SetupProgress>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (out.empty() || out.back() != e.stage) out.push_back(e.stage);
  }
  return out;
}

using RuntimeTest = VideoTest;

TEST_F(RuntimeTest, AFolderWithoutMarkerOrWithABrokenOneIsNotReady) {
  // The fixture only names the folder, so this first read meets a path that does not exist.
  EXPECT_FALSE(read_runtime_marker(runtime).ready());
  fs::create_directories(runtime);
  // One array, one text that is not JSON and one bare string: none is an object, and each must
  // read as nothing installed, without an exception.
  for (const char* marker : {"[1, 2]", "{broken", "\"text\""}) {
    std::ofstream(runtime / "nivora-video.json") << marker;
    const VideoRuntimeState state = read_runtime_marker(runtime);
    EXPECT_FALSE(state.node || state.remotion || state.browser || state.fingerprint) << marker;
  }
  EXPECT_EQ(video_runtime_check().error(), kNotReady);
  const Json status = video_status().value();
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["download_mb"], 200);
  EXPECT_EQ(status["disk_mb"], 550);
  EXPECT_EQ(status["next"], "Не установлено: спроси согласия человека (размер, лицензия) и вызови video_setup");
  EXPECT_EQ(status["runtime_dir"], runtime.string());
}

TEST_F(RuntimeTest, TheFolderComesFromTheEnvironmentUnlessItIsBlank) {
  setenv("NIVORA_VIDEO_RUNTIME_DIR", "   ", 1);
  // A value of blanks alone counts as unset, and the folder then comes from XDG_DATA_HOME, which
  // the fixture points at root/data.
  EXPECT_EQ(video_runtime_dir().value(), root / "data/nivora/app/data/video");
  setenv("NIVORA_VIDEO_RUNTIME_DIR", " /tmp/with-a-blank", 1);
  // A value with other characters is taken as it stands, its leading blank included.
  EXPECT_EQ(video_runtime_dir().value(), fs::path(" /tmp/with-a-blank"));
}

TEST_F(RuntimeTest, ThisBuildRefusesToInstallWithoutItsPinnedDigest) {
  // The tree's own settings: no digest and no complete lock, so nothing is fetched.
  auto refused = video_setup(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("контрольной суммы архива Node.js"), std::string::npos) << refused.error();
  // The refusal must come before the download folder is made.
  EXPECT_FALSE(fs::exists(runtime / "downloads"));
  EXPECT_FALSE(video_supported());
  EXPECT_EQ(video_status().value()["supported"], false);
}

TEST_F(RuntimeTest, SetupInstallsNodeThePackagesAndTheBrowserWithProgress) {
  const std::string archive = tar_xz(node_entries(3u << 20));
  fake::FakeResponse pieces;
  // Twelve pieces of 256 KiB make 3 MiB, the size of the padding. The padding is random bytes that
  // xz cannot shrink, so the body arrives in parts and progress has something to report.
  pieces.pieces = std::vector<std::size_t>(12, 256u << 10);
  const RuntimeSource source = serve(archive, pieces);
  std::vector<SetupProgress> events;
  auto done = video_setup_from(source, nullptr, [&](const SetupProgress& p) { events.push_back(p); });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ((*done)["ready"], true);
  EXPECT_EQ((*done)["installed"], (Json::array({"Node.js", "Remotion", "браузер для рендера"})));
  EXPECT_EQ((*done)["runtime_dir"], runtime.string());
  EXPECT_EQ((*done)["license"], license_note());

  EXPECT_EQ(stages(events), (std::vector<std::string>{"download", "unpack", "packages", "browser"}));
  std::vector<std::uint64_t> received;
  for (const auto& e : events) {
    // Download events with nothing received yet are left out, as the checks below are about
    // growing counts.
    if (e.stage == "download" && e.received > 0) {
      received.push_back(e.received);
      EXPECT_EQ(e.total, archive.size());
    }
  }
  // An ASSERT, since back() below must not be called on an empty vector.
  ASSERT_GT(received.size(), 3u);
  // Equal neighbours pass here: the count may stand still but never go back.
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  EXPECT_EQ(received.back(), archive.size());

  // Node.js unpacked with its execute bits, the archive and the unpacking area gone.
  EXPECT_TRUE(executable(node_exe_path(runtime)));
  EXPECT_FALSE(fs::exists(runtime / "node.tmp"));
  EXPECT_FALSE(fs::exists(runtime / "downloads"));
  EXPECT_EQ(read_file(runtime / "workspace/render.mjs"), assets::render_mjs());
  EXPECT_EQ(read_file(runtime / "workspace/package.json"), assets::package_json());
  const Json marker = read_runtime_marker_file(runtime);
  EXPECT_EQ(marker["node"], "22.23.3");
  EXPECT_EQ(marker["lock"], runtime_lock_digest());
  EXPECT_EQ(marker["browser"], true);
  EXPECT_EQ(marker["fingerprint"], runtime_fingerprint());
  EXPECT_TRUE(marker["installed_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(read_runtime_marker(runtime).ready());
  EXPECT_EQ(video_runtime_check().value(), runtime);

  const auto npm = calls("npm");
  ASSERT_EQ(npm.size(), 1u);
  // npm ci installs exactly what the lock file lists and fails when package.json disagrees with
  // it, so the marker's lock digest can stand for the installed packages.
  EXPECT_EQ(npm[0]["args"], (Json::array({"ci", "--no-audit", "--no-fund", "--loglevel=error"})));
  EXPECT_EQ(npm[0]["cwd"], (runtime / "workspace").string());
  const auto browser = calls("ensureBrowser");
  ASSERT_EQ(browser.size(), 1u);
  EXPECT_EQ(browser[0]["browserExecutable"], render_browser()->string());
  EXPECT_EQ(browser[0]["chromeMode"], "chrome-for-testing");

  // Again on the ready runtime: nothing to install, nothing downloaded, the marker only rewritten.
  const std::size_t downloads = backend->count("GET", "/dist/node.tar.xz");
  auto again = video_setup_from(source, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["installed"], Json::array());
  EXPECT_EQ(backend->count("GET", "/dist/node.tar.xz"), downloads);
  EXPECT_EQ(calls("npm").size(), 1u);
  EXPECT_EQ(video_status().value()["ready"], true);
  EXPECT_EQ(video_status().value()["next"],
            "Всё установлено: video_project → код ролика → video_preview → video_render");
}

TEST_F(RuntimeTest, AWrongDigestIsRefusedAndNothingIsUnpacked) {
  RuntimeSource source = serve(tar_xz(node_entries()));
  // The false digest has the right length of 64 hex digits, so it is the comparison of the digits
  // that refuses it.
  source.sha256 = std::string(64, 'a');
  auto refused = video_setup_from(source, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Контрольная сумма скачанного файла не совпала (node-v22.23.3-linux-x64.tar.xz): файл удалён, ничего не "
            "установлено");
  EXPECT_FALSE(fs::exists(runtime / "downloads"));
  EXPECT_FALSE(fs::exists(runtime / "node"));
  EXPECT_FALSE(fs::exists(runtime / "node.tmp"));
  // Without a marker the next setup starts from the download again.
  EXPECT_FALSE(fs::exists(runtime / "nivora-video.json"));
  // The digest is compared without letter case, and one character short never matches.
  RuntimeSource upper = serve(tar_xz(node_entries()));
  // toupper needs a value in the range of unsigned char, hence the inner cast; digits pass
  // unchanged.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // It runs in the same folder as the refused setup, so success also shows that the refusal left
  // nothing in the way.
  EXPECT_TRUE(video_setup_from(upper, nullptr).has_value());
}

TEST_F(RuntimeTest, AStopHalfWayLeavesNoPartialRuntime) {
  const std::string archive = tar_xz(node_entries(4u << 20));
  fake::FakeResponse slow;
  // Forty pieces of 128 KiB cover 5 MiB, more than the padding of 4 MiB, and the delay gives the
  // stop time to act before the body ends.
  slow.pieces = std::vector<std::size_t>(40, 128u << 10);
  slow.body_delay = std::chrono::milliseconds(50);
  const RuntimeSource source = serve(archive, slow);
  tools::CancelState registry;
  auto token = tools::cancel_register(registry, "setup");
  std::uint64_t last = 0;
  auto stopped = video_setup_from(source, &token, [&](const SetupProgress& p) {
    last = p.received;
    // A third of a little over 4 MiB is about 1.3 MiB, so the stop falls well inside the download.
    // Later events may call it again for the same name.
    if (p.received > archive.size() / 3) tools::cancel_call(registry, "setup");
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "Выполнение остановлено пользователем");
  // The last count reported stays under the full size, so the stop ended the download itself and
  // not a later step.
  EXPECT_LT(last, archive.size());
  EXPECT_FALSE(fs::exists(runtime / "downloads"));
  EXPECT_FALSE(fs::exists(runtime / "node"));
  EXPECT_FALSE(read_runtime_marker(runtime).node);
}

TEST_F(RuntimeTest, DownloadFailuresAreTheDownloadsTexts) {
  fake::FakeResponse missing = fake::FakeResponse::error(404, "not_found", "нет");
  RuntimeSource source = serve("", missing);
  // serve() overwrites the body and content type of the response it is given. Routing the path
  // again returns the 404 as it was built, while the source keeps its address.
  backend->route("GET", "/dist/node.tar.xz", [missing](const fake::FakeRequest&) { return missing; });
  EXPECT_EQ(video_setup_from(source, nullptr).error(), source.url + " ответил 404 Not Found");
  EXPECT_FALSE(fs::exists(runtime / "downloads"));

  fake::FakeResponse dropped;
  dropped.drop = fake::FakeResponse::Drop::mid_body;
  source = serve(tar_xz(node_entries(1u << 20)), dropped);
  const std::string broken = video_setup_from(source, nullptr).error();
  EXPECT_TRUE(broken.starts_with("Загрузка оборвалась: ")) << broken;
  EXPECT_FALSE(fs::exists(runtime / "downloads"));

  // Port 1 on loopback normally has no listener, so the connection is refused and the text is the
  // one for a failed connection.
  EXPECT_TRUE(video_download("http://127.0.0.1:1/x", root / "x", nullptr)
                  .error()
                  .starts_with("Нет связи с http://127.0.0.1:1/x: "));
  // An empty body is an empty file with the digest of nothing.
  source = serve("");
  EXPECT_EQ(video_download(source.url, root / "empty", nullptr).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fs::file_size(root / "empty"), 0u);
  // A folder that does not exist is not made here.
  EXPECT_FALSE(video_download(source.url, root / "no/such/file", nullptr).has_value());
}

TEST_F(RuntimeTest, ArchivesThatAreNotNodeAreRefused) {
  // An entry that climbs out of the unpacking area.
  auto escaping = node_entries();
  // Unpacking happens in runtime/node.tmp, so this name would land in runtime/outside.txt, the
  // path checked below. The entry stands after the good ones, which is why the leftovers matter.
  escaping.push_back({"../outside.txt", "x"});
  auto refused = video_setup_from(serve(tar_xz(escaping)), nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Архив повреждён: ")) << refused.error();
  EXPECT_FALSE(fs::exists(runtime / "outside.txt"));
  EXPECT_FALSE(fs::exists(runtime / "node"));
  // A refused archive leaves nothing behind: no part of its unpacking, not the archive, not its folder.
  const auto nothing_left = [&](const char* what) {
    EXPECT_FALSE(fs::exists(runtime / "node.tmp")) << what;
    EXPECT_FALSE(fs::exists(runtime / "downloads")) << what;
  };
  nothing_left("escaping entry");

  // serve() takes the digest from these same bytes, so the digest check passes and only the name
  // of the top folder is wrong.
  auto other_top = video_setup_from(serve(tar_xz(node_entries(0, "node-v20.0.0-linux-x64"))), nullptr);
  EXPECT_EQ(other_top.error(), "В архиве Node.js нет папки node-v22.23.3-linux-x64");
  nothing_left("other top folder");

  // The digest matches here too, so the text gets as far as unpacking and fails there.
  auto not_tar = video_setup_from(serve("plain text, not an archive"), nullptr);
  EXPECT_TRUE(not_tar.error().starts_with("Архив повреждён: ")) << not_tar.error();
  nothing_left("not an archive");
}

TEST_F(RuntimeTest, StepsResumeFromTheFirstMissingPart) {
  const RuntimeSource source = serve(tar_xz(node_entries()));
  setenv("NIVORA_FAKE_NPM_FAIL", "1", 1);
  auto npm_failed = video_setup_from(source, nullptr);
  ASSERT_FALSE(npm_failed.has_value());
  EXPECT_TRUE(npm_failed.error().starts_with("Не удалось поставить Remotion из npm: npm error code E404"))
      << npm_failed.error();
  const Json marker = read_runtime_marker_file(runtime);
  // Node.js is recorded before npm runs, so a failure in npm does not cost a second download.
  EXPECT_EQ(marker["node"], "22.23.3");
  EXPECT_FALSE(marker.contains("lock"));
  unsetenv("NIVORA_FAKE_NPM_FAIL");
  const std::size_t downloads = backend->count("GET", "/dist/node.tar.xz");
  auto resumed = video_setup_from(source, nullptr);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  // The list names only what this call added, so Node.js is missing from it.
  EXPECT_EQ((*resumed)["installed"], (Json::array({"Remotion", "браузер для рендера"})));
  EXPECT_EQ(backend->count("GET", "/dist/node.tar.xz"), downloads);
  // Keys of the marker that setup does not know are kept.
  Json extended = read_runtime_marker_file(runtime);
  extended["note"] = "kept";
  ASSERT_TRUE(write_runtime_marker(runtime, extended).has_value());
  // Setup on a ready runtime still rewrites the marker, which is the moment when an unknown key
  // could get lost.
  ASSERT_TRUE(video_setup_from(source, nullptr).has_value());
  EXPECT_EQ(read_runtime_marker_file(runtime)["note"], "kept");
  // A deleted node executable is downloaded again.
  fs::remove(node_exe_path(runtime));
  // The marker still holds the Node.js version, so ready also depends on the executable being
  // there.
  EXPECT_FALSE(read_runtime_marker(runtime).node);
  auto again = video_setup_from(source, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The packages and the browser stay valid, and only the missing part is put back.
  EXPECT_EQ((*again)["installed"], (Json::array({"Node.js"})));
}

TEST_F(RuntimeTest, OneSetupAtATime) {
  const std::string archive = tar_xz(node_entries(1u << 20));
  fake::FakeResponse slow;
  slow.pieces = std::vector<std::size_t>(8, 128u << 10);
  slow.body_delay = std::chrono::milliseconds(100);
  const RuntimeSource source = serve(archive, slow);
  std::promise<void> downloading;
  // Progress arrives many times, and a second set_value on the same promise would throw.
  std::once_flag once;
  std::expected<Json, std::string> first;
  std::jthread worker([&] {
    first = video_setup_from(source, nullptr, [&](const SetupProgress& p) {
      if (p.received > 0) std::call_once(once, [&] { downloading.set_value(); });
    });
  });
  // Waiting for the first bytes makes sure the first setup is under way before the second one
  // starts; the slow response keeps it busy meanwhile.
  downloading.get_future().wait();
  auto second = video_setup_from(source, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Компонент для видео уже ставится другим вызовом video_setup — дождись его конца");
  // The worker writes first, so it may be read only after the join.
  worker.join();
  EXPECT_TRUE(first.has_value()) << first.error();
}

TEST(RuntimeDigests, TheLockDigestAndFingerprintFollowTheEmbeddedFiles) {
  EXPECT_EQ(runtime_lock_digest().size(), 16u);
  EXPECT_EQ(runtime_lock_digest(), sha256_of(assets::package_lock_json()).substr(0, 16));
  // The order of the three parts matters: version, package.json, lock. A change in any of them
  // changes the fingerprint, which keeps the first 16 hex digits, 8 bytes of the hash.
  EXPECT_EQ(runtime_fingerprint(), sha256_of(std::string(kNodeVersion) + std::string(assets::package_json()) +
                                             std::string(assets::package_lock_json()))
                                       .substr(0, 16));
  EXPECT_EQ(utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(0))), "1970-01-01T00:00:00+00:00");
  // The fraction takes the digits it needs: none for a whole second, three for 1500 ms, six when
  // microseconds remain, as in the next check.
  EXPECT_EQ(utc_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1500))),
            "1970-01-01T00:00:01.500+00:00");
  EXPECT_EQ(utc_timestamp(std::chrono::system_clock::time_point(std::chrono::microseconds(1000001))),
            "1970-01-01T00:00:01.000001+00:00");
}

}  // namespace
}  // namespace nivora::video::testing
