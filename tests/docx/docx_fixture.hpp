// Word packages for tests: written from a body fragment with the library's own ZIP writer, and read back
// part by part.
#pragma once

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/files/fixture.hpp"
#include "tools/docx/package.hpp"
#include "tools/zip_writer.hpp"

namespace nivora::tools::docx::testing {

using Json = nlohmann::json;
using Parts = std::vector<std::pair<std::string, std::string>>;

// Builds Word files for tests out of small XML pieces and reads single parts back. para and table
// yield body fragments, document_of wraps a body in the root element that declares the w and mc
// prefixes, and write_docx packs the result through write_zip. Text is pasted in as it is, so
// callers can nest fragments but must escape ampersands and angle brackets themselves.
inline std::string document_of(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
         R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"><w:body>)" +
         body + "</w:body></w:document>";
}

inline std::string para(const std::string& text, const std::string& style = "") {
  std::string p = "<w:p>";
  if (!style.empty()) p += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return p + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

inline std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::string t = "<w:tbl>";
  for (const auto& row : rows) {
    t += "<w:tr>";
    for (const auto& cell : row) t += "<w:tc>" + para(cell) + "</w:tc>";
    t += "</w:tr>";
  }
  return t + "</w:tbl>";
}

// A failed ASSERT_ macro returns from this function alone, so the calling test runs on; the macros
// also need the void return type.
inline void write_zip(const std::filesystem::path& path, const Parts& parts) {
  std::filesystem::create_directories(path.parent_path());
  // O_TRUNC lets a test write the same path again without leftovers of a longer earlier file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ZipWriter zip(fd);
  for (const auto& [name, data] : parts) ASSERT_TRUE(zip.add(name, data).has_value());
  ASSERT_TRUE(zip.finish().has_value());
}

// A package with the given body and any further parts.
inline void write_docx(const std::filesystem::path& path, const std::string& body, Parts extra = {}) {
  Parts parts{{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document_of(body)}};
  for (auto& p : extra) parts.push_back(std::move(p));
  write_zip(path, parts);
}

// A missing part gives the same empty string as an empty one; a package that does not open also
// records a test failure.
inline std::string part_of(const std::filesystem::path& path, const std::string& name) {
  auto package = open_docx(path);
  EXPECT_TRUE(package.has_value()) << (package ? "" : package.error());
  if (!package) return {};
  for (const auto& part : package->parts) {
    if (part.name == name) return part.data;
  }
  return {};
}

}  // namespace nivora::tools::docx::testing
