// Outside readers for the workbook tests: Debian's openpyxl (through tests/sheets/oracle.py) and LibreOffice headless.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora::tools::sheets::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell command; its standard output, and its exit status through `status`.
inline std::string run_command(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string oracle_script() {
  const char* source = std::getenv("NIVORA_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tests/sheets/oracle.py";
}

// A workbook made by openpyxl from a JSON description (see oracle.py).
inline bool openpyxl_build(const fs::path& out, const Json& spec) {
  const fs::path spec_file = out.string() + ".spec.json";
  std::ofstream(spec_file) << spec.dump();
  int status = 0;
  run_command("/usr/bin/python3 " + shell_quote(oracle_script()) + " build " + shell_quote(out.string()) + " < " +
                  shell_quote(spec_file.string()) + " 2>&1",
              &status);
  return status == 0;
}

// What openpyxl reads from a workbook.
inline Json openpyxl_dump(const fs::path& file) {
  int status = 0;
  const std::string out = run_command(
      "/usr/bin/python3 " + shell_quote(oracle_script()) + " dump " + shell_quote(file.string()) + " 2>&1", &status);
  if (status != 0) return Json{{"error", out}};
  return Json::parse(out, nullptr, false);
}

// The cached cell values as openpyxl reads them without calculating: {sheet: {cell: value or null}}.
inline Json openpyxl_values(const fs::path& file) {
  int status = 0;
  const std::string out = run_command(
      "/usr/bin/python3 " + shell_quote(oracle_script()) + " values " + shell_quote(file.string()) + " 2>&1", &status);
  if (status != 0) return Json{{"error", out}};
  return Json::parse(out, nullptr, false);
}

// One LibreOffice run converting every file to `format` into `outdir`; a private profile lets runs go in parallel.
inline bool libreoffice_convert(const std::vector<fs::path>& files, const std::string& format, const fs::path& outdir,
                                const fs::path& profile) {
  std::string command = "HOME=" + shell_quote(profile.string()) +
                        " timeout 300 soffice --headless --norestore --nologo " + "-env:UserInstallation=file://" +
                        profile.string() + " --convert-to " + shell_quote(format) + " --outdir " +
                        shell_quote(outdir.string());
  for (const auto& f : files) command += " " + shell_quote(f.string());
  int status = 0;
  run_command(command + " > /dev/null 2>&1", &status);
  return status == 0;
}

// The CSV that LibreOffice wrote for one sheet, as rows of fields (no quoting inside fields is expected here).
inline std::vector<std::vector<std::string>> read_simple_csv(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (const char c : line) {
      if (c == '"')
        quoted = !quoted;
      else if (c == ',' && !quoted) {
        fields.push_back(field);
        field.clear();
      } else
        field += c;
    }
    fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

}  // namespace nivora::tools::sheets::testing
