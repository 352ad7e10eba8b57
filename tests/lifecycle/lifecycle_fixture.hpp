// A temp data folder per test and helpers to read the lifecycle log and marker back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/data_folder.hpp"

namespace nivora::lifecycle {

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nivora-lifecycle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  static std::filesystem::path data() { return *tools::data_folder_location(); }
  static std::filesystem::path log_file() { return data() / "logs" / "lifecycle.jsonl"; }
  static std::filesystem::path marker_file() { return data() / "live-process.json"; }

  // The file's complete lines: a watchdog may be appending a record while a test reads, and the
  // part of it already written has no line end yet.
  static std::vector<std::string> raw_lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;
      lines.push_back(line);
    }
    return lines;
  }
  static std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> out;
    for (const auto& line : raw_lines(log_file())) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  static std::vector<nlohmann::json> records_of(const std::string& event) {
    std::vector<nlohmann::json> out;
    for (auto& r : records()) {
      if (r["event"] == event) out.push_back(r);
    }
    return out;
  }
  static void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path root;
};

}  // namespace nivora::lifecycle
