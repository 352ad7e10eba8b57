// Remote file transfer against the fake backend: upload slot and PUT, download and save, and the
// failures that must leave no file behind.
#include <gtest/gtest.h>

#include <fstream>

#include "src/remote/files.hpp"
#include "tests/backend/backend_fixture.hpp"

namespace nivora::remote {
namespace {

using fake::FakeRequest;
using fake::FakeResponse;

// Uploads and downloads run against one fake server that plays both the backend, which grants an
// upload slot, and the storage, which takes the PUT and answers the GET. The bytes of a PUT are
// kept in the fixture and served back by a GET, so one test can follow a file both ways. A test
// sets the slot reply before it uploads, and a later reply or route takes the place of the earlier
// one. Local files live in a folder named by the process id, with sources in "in" and downloads in
// "saved".
class RemoteFilesTest : public backend::testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    sign_in();
    folder = std::filesystem::temp_directory_path() / ("nivora-remote-files-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "in");
    auto made = backend::HttpClient::create({});
    ASSERT_TRUE(made.has_value());
    storage = std::move(*made);
    // Body and content type are recorded here so that tests can see what reached the storage.
    server->route("PUT", "/_local/remote/*", [this](const FakeRequest& request) {
      stored = request.body;
      stored_type = request.header("content-type").value_or("");
      return FakeResponse::json(200, nullptr);
    });
    server->route("GET", "/_local/remote/*", [this](const FakeRequest&) {
      FakeResponse response;
      response.body = stored;
      response.content_type = "application/octet-stream";
      return response;
    });
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // The reply is captured by value because the handler runs after this call has returned.
  void slot(const nlohmann::json& reply) {
    server->route("POST", "/remote/v1/files", [reply](const FakeRequest&) { return FakeResponse::json(200, reply); });
  }

  // The directory iterator throws when "saved" does not exist, so a caller must know that a
  // download has made it or check first.
  std::vector<std::string> saved() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "saved"))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::filesystem::path folder;
  std::unique_ptr<backend::HttpClient> storage;
  std::string stored;
  std::string stored_type;
};

TEST_F(RemoteFilesTest, AFileGoesUpAndComesBackUnderAFreshNameInsideTheFolder) {
  const auto file = folder / "in" / "отчёт.pdf";
  std::ofstream(file, std::ios::binary) << "PDF bytes";
  // The headers of the slot reply are meant for the PUT: the content type given here is the one
  // the storage must receive.
  slot({{"fileId", "f1"},
        {"uploadUrl", server->url("/_local/remote/f1")},
        {"headers", {{"Content-Type", "application/pdf"}}}});
  auto up = upload_remote_file(*state, *storage, file);
  ASSERT_TRUE(up.has_value()) << up.error();
  // The JSON library writes object keys in sorted order, so the dump can be compared as text. The
  // size is in bytes: "PDF bytes" has 9.
  EXPECT_EQ(up->dump(), R"({"fileId":"f1","name":"отчёт.pdf","size":9})");
  EXPECT_EQ(stored, "PDF bytes");
  EXPECT_EQ(stored_type, "application/pdf");
  const auto body = server->requests();
  // The log also holds other requests, the PUT among them, so the slot request is looked up by its
  // path and not by position.
  const auto slot_request =
      std::find_if(body.begin(), body.end(), [](const FakeRequest& r) { return r.path == "/remote/v1/files"; });
  ASSERT_NE(slot_request, body.end());
  EXPECT_EQ(slot_request->json(),
            (nlohmann::json{{"contentType", "application/pdf"}, {"name", "отчёт.pdf"}, {"size", 9}}));

  // The suggested name tries to climb out of the folder. Its directory parts are dropped, the
  // question mark becomes an underscore, and a prefix is put before "-a_b.pdf", so the file stays
  // directly in "saved".
  auto down =
      download_remote_file(*state, *storage, folder / "saved", server->url("/_local/remote/f1"), "../../a?b.pdf");
  ASSERT_TRUE(down.has_value()) << down.error();
  EXPECT_EQ((*down)["kind"], "file");
  EXPECT_EQ((*down)["size"], 9);
  const std::filesystem::path path = (*down)["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), folder / "saved");
  EXPECT_TRUE(path.filename().string().ends_with("-a_b.pdf")) << path;
  EXPECT_EQ(saved().size(), 1u);
}

TEST_F(RemoteFilesTest, UploadRefusals) {
  const auto file = folder / "in" / "a.txt";
  std::ofstream(file) << "x";
  struct Case {
    nlohmann::json reply;
    std::string error;
  };
  // An empty file id is refused even with a usable address. A missing address and an empty one
  // give different errors: the empty one is judged as an address and found foreign.
  const Case cases[] = {
      {{{"fileId", ""}, {"uploadUrl", server->url("/_local/remote/x")}}, "Сервер не выдал место для файла"},
      {{{"fileId", "f"}}, "Сервер не выдал ссылку для загрузки"},
      {{{"fileId", "f"}, {"uploadUrl", ""}}, "Сервер выдал для загрузки чужой адрес"},
      {{{"fileId", "f"}, {"uploadUrl", "http://storage.nivora.app/x"}}, "Сервер выдал для загрузки чужой адрес"},
  };
  for (const auto& c : cases) {
    slot(c.reply);
    auto up = upload_remote_file(*state, *storage, file);
    ASSERT_FALSE(up.has_value()) << c.reply.dump();
    EXPECT_EQ(up.error(), c.error);
  }
  EXPECT_EQ(upload_remote_file(*state, *storage, folder / "in").error(), "Это папка — сначала упакуйте её в ZIP");
  EXPECT_EQ(upload_remote_file(*state, *storage, folder / "missing").error(), "Файл не найден");
  // A redirect is not followed: the 307 itself counts as the storage's refusal and its number ends
  // up in the message.
  server->route("PUT", "/_local/remote/*", [](const FakeRequest&) { return FakeResponse::json(307, nullptr); });
  slot({{"fileId", "f"}, {"uploadUrl", server->url("/_local/remote/x")}});
  EXPECT_EQ(upload_remote_file(*state, *storage, file).error(), "Хранилище не приняло файл (307)");
}

TEST_F(RemoteFilesTest, ABrokenOrForeignDownloadLeavesNoFile) {
  EXPECT_EQ(download_remote_file(*state, *storage, folder / "saved", "http://storage.nivora.app/f", "a.txt").error(),
            "Файл с телефона пришёл не из хранилища НИВОРЫ");
  // The connection drops part way through the 4096 bytes, when the download has already begun, so
  // whatever was written by then has to be gone afterwards.
  FakeResponse broken;
  broken.body = std::string(4096, 'z');
  broken.drop = FakeResponse::Drop::mid_body;
  // The scripted answer for this one path is used ahead of the wildcard route from SetUp.
  server->script("GET", "/_local/remote/f2", broken);
  auto down = download_remote_file(*state, *storage, folder / "saved", server->url("/_local/remote/f2"), "a.txt");
  ASSERT_FALSE(down.has_value());
  // The break may be reported as a lost connection or as no connection, and both wordings are
  // accepted.
  EXPECT_TRUE(down.error().starts_with("Связь оборвалась: ") || down.error().starts_with("Нет связи с хранилищем: "))
      << down.error();
  server->script("GET", "/_local/remote/f3", FakeResponse::json(404, nullptr));
  EXPECT_EQ(download_remote_file(*state, *storage, folder / "saved", server->url("/_local/remote/f3"), "a.txt").error(),
            "Хранилище не отдало файл (404)");
  // No folder at all is as good as an empty one. The existence check comes first because saved()
  // would throw on a missing folder.
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(folder / "saved", ec) || saved().empty());
}

}  // namespace
}  // namespace nivora::remote
