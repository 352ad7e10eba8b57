// A fresh temporary HOME and XDG_DATA_HOME per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "tools/data_folder.hpp"

namespace nivora::test {

// Gives each test its own directory tree, with HOME and XDG_DATA_HOME pointing into it, so code
// that finds its data folder through the environment works there. The data directory is not
// created up front: write makes the parent folders it needs, while read turns a failed read into
// nullopt. The variables are not restored afterwards; the next SetUp overwrites them.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nivora-core-services-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    std::filesystem::create_directories(root / "home");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root, ec);
  }

  static std::filesystem::path data_file(const std::string& name) { return *tools::data_path(name); }
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::optional<std::string> read(const std::filesystem::path& path) {
    auto bytes = base::read_whole_file(path);
    return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
  }

  std::filesystem::path root;
};

}  // namespace nivora::test
