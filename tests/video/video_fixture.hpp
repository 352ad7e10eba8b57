// Shared pieces of the video tests: a runtime folder and data folder of the test's own, the fixture
// Node.js archive (a script that starts Debian's node, the stand-in npm and renderer packages) served
// from the loopback fake backend, and the log the stand-ins write.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "src/video/video.hpp"
#include "tests/backend/fake_backend.hpp"

namespace nivora::video::testing {

namespace fs = std::filesystem;

inline fs::path source_dir() {
  const char* dir = std::getenv("NIVORA_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(NIVORA_SOURCE_DIR_DEFAULT);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::string sha256_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Debian's node, found before any runtime folder is on PATH.
inline std::string system_node() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "node";
}

struct ArchiveEntry {
  std::string name;
  std::string bytes;
  int mode = 0644;
  bool folder = false;
};

// A tar.xz of the entries, as the Node.js download server ships its Linux archives.
inline std::string tar_xz(const std::vector<ArchiveEntry>& entries) {
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  archive_write_add_filter_xz(writer);
  std::vector<char> buffer(64u << 20);
  std::size_t used = 0;
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.folder ? 0755 : e.mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    archive_write_header(writer, entry);
    if (!e.bytes.empty()) archive_write_data(writer, e.bytes.data(), e.bytes.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

// The fixture Node.js: bin/node starts Debian's node; npm's npm-cli.js copies the stand-in packages.
// `padding` adds incompressible bytes so that the download takes several pieces.
inline std::vector<ArchiveEntry> node_entries(std::size_t padding = 0, std::string top = std::string(kNodeFolder)) {
  std::vector<ArchiveEntry> entries;
  entries.push_back({top + "/", "", 0755, true});
  entries.push_back({top + "/bin/node", "#!/bin/sh\nexec " + system_node() + " \"$@\"\n", 0755});
  entries.push_back({top + "/lib/node_modules/npm/package.json", "{\"name\": \"npm\", \"type\": \"module\"}\n"});
  const fs::path fakes = source_dir() / "tests/video/fake_remotion";
  entries.push_back({top + "/lib/node_modules/npm/bin/npm-cli.js", read_file(fakes / "npm-cli.js")});
  for (const auto& file : fs::recursive_directory_iterator(fakes / "node_modules")) {
    if (!file.is_regular_file()) continue;
    entries.push_back({top + "/lib/node_modules/npm/bin/fake_modules/" +
                           file.path().lexically_relative(fakes / "node_modules").generic_string(),
                       read_file(file.path())});
  }
  if (padding > 0) {
    std::mt19937 random(7);
    std::string noise(padding, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    entries.push_back({top + "/share/padding.bin", noise});
  }
  return entries;
}

// A runtime folder and a data folder of the test's own (NIVORA_VIDEO_RUNTIME_DIR, XDG_DATA_HOME), and
// the log of the stand-ins (NIVORA_FAKE_REMOTION_LOG).
class VideoTest : public ::testing::Test {
 protected:
  VideoTest() {
    char pattern[] = "/tmp/nivora-video-test.XXXXXX";
    root = mkdtemp(pattern);
    runtime = root / "runtime";
    log = root / "calls.jsonl";
    setenv("NIVORA_VIDEO_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("NIVORA_FAKE_REMOTION_LOG", log.c_str(), 1);
  }
  ~VideoTest() override {
    unsetenv("NIVORA_VIDEO_RUNTIME_DIR");
    unsetenv("NIVORA_FAKE_REMOTION_LOG");
    unsetenv("NIVORA_FAKE_REMOTION_FAIL");
    unsetenv("NIVORA_FAKE_NPM_FAIL");
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // The calls the stand-ins recorded, one JSON object each.
  std::vector<Json> calls(std::string_view name = {}) const {
    std::vector<Json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      Json call = Json::parse(line, nullptr, false);
      if (!call.is_discarded() && (name.empty() || call["call"] == name)) out.push_back(std::move(call));
    }
    return out;
  }

  // Serves the archive from the fake backend and gives the source a setup reads it from.
  RuntimeSource serve(const std::string& archive, fake::FakeResponse response = {}) {
    if (!backend) backend = std::move(*fake::FakeBackend::start());
    response.body = archive;
    response.content_type = "application/x-xz";
    backend->route("GET", "/dist/node.tar.xz", [response](const fake::FakeRequest&) { return response; });
    return RuntimeSource{backend->url("/dist/node.tar.xz"), sha256_of(archive), false};
  }

  fs::path root;
  fs::path runtime;
  fs::path log;
  std::unique_ptr<fake::FakeBackend> backend;
};

}  // namespace nivora::video::testing
