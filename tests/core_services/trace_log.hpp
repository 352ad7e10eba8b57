// The process-wide native trace log of a test program, kept in one folder for the whole run.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nivora::test {

// The folder is fixed by the first trace line, written by the test program's environment.
std::filesystem::path trace_log_file();

inline std::vector<std::string> trace_lines() {
  std::ifstream in(trace_log_file());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::size_t count_trace_lines_ending(const std::string& text) {
  const auto lines = trace_lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
  }));
}

}  // namespace nivora::test
