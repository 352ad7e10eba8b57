// Times the file tools against find, grep, fdupes, unzip and zip on the same trees in the same run and prints the
// ratios.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "bench/tool_app.hpp"
#include "tools/file_search/file_search.hpp"
#include "tools/files/file_tools.hpp"

namespace fs = std::filesystem;
using nivora::tools::files::Json;
namespace files = nivora::tools::files;

namespace {

using nivora::bench::best_of;
using nivora::bench::ToolApp;

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void report(const char* what, double ours, const char* reference, double theirs, const char* goal) {
  std::printf("%-52s %8.3f s | %-28s %8.3f s | ratio %5.2f (%s)\n", what, ours, reference, theirs, ours / theirs, goal);
  std::fflush(stdout);
}

// Medians of `rounds` timed runs of each of `works`, taken in turn (one of each a round, after a warm-up of each),
// so that a load that comes and goes on a shared machine falls on all of them alike.
std::vector<double> paired_medians(int rounds, const std::vector<std::function<void()>>& works) {
  for (const auto& work : works) work();
  std::vector<std::vector<double>> times(works.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < works.size(); ++i) times[i].push_back(nivora::bench::seconds_of(works[i]));
  }
  std::vector<double> medians;
  for (auto& runs : times) {
    std::sort(runs.begin(), runs.end());
    medians.push_back(runs[runs.size() / 2]);
  }
  return medians;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

template <class Error>
void expect_ok(const std::expected<nivora::tools::Json, Error>& result, const char* what) {
  if (!result) {
    std::ostringstream error;
    error << result.error();
    std::fprintf(stderr, "%s failed: %s\n", what, error.str().c_str());
    std::exit(1);
  }
}

}  // namespace

// Usage: nivora_file_tools_bench [work folder] [section...]; sections: names, content, duplicates,
// archives, listing (all when none is named).
int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nivora-file-bench";
  const std::vector<std::string> sections(argv + std::min(argc, 2), argv + argc);
  auto wanted = [&](const std::string& section) {
    return sections.empty() || std::find(sections.begin(), sections.end(), section) != sections.end();
  };
  fs::remove_all(base);
  fs::create_directories(base / "data");
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  std::mt19937_64 rng(42);
  const std::string q = "'";

  const std::string filler =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. Съешь ещё этих мягких булок.\n";
  double ours = 0;
  double theirs = 0;
  if (wanted("names")) {
    // 100,000 empty files in 1,000 folders; 1,000 of the names hold an "x".
    const fs::path names = base / "names";
    for (int d = 0; d < 1000; ++d) {
      const fs::path folder = names / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f)
        write_file(folder / ((f == 7 ? "report_x_" : "file_") + std::to_string(d * 100 + f) + ".dat"), "");
    }
    ours = best_of(3, [&] {
      expect_ok(files::search_files({{"path", names.string()}, {"name_contains", "x"}}), "search");
    });
    theirs = best_of(3, [&] { shell("find " + q + names.string() + q + " -iname '*x*' > /dev/null"); });
    report("search_files by name, 100,000 files", ours, "find -iname '*x*'", theirs, "goal <= 1.5");
  }

  if (wanted("content")) {
    // Text files of about 8 KiB, a word in some of them: 2,000 files with 200 holding it, 20,000 with 200, and
    // 20,000 with 2,000 (the tool's match cap, reached at the last one). The tool's whole execute_tool call
    // against grep -ril and ripgrep's rg -il on the same folder, in the same run: medians of seven rounds.
    struct Tree {
      int files;
      int every;  // one file in `every` holds the word
    };
    const bool have_rg = std::system("command -v rg > /dev/null 2>&1") == 0;
    ToolApp tool_app;
    for (const Tree tree : {Tree{2000, 10}, Tree{20000, 100}, Tree{20000, 10}}) {
      const fs::path texts = base / ("texts-" + std::to_string(tree.files) + "-" + std::to_string(tree.every));
      fs::create_directories(texts);
      std::string body;
      while (body.size() < 8192) body += filler;
      for (int i = 0; i < tree.files; ++i) {
        // A hundred files a folder, as a user's document folders hold them.
        const fs::path folder = texts / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(folder);
        write_file(folder / ("t" + std::to_string(i) + ".txt"),
                   i % tree.every == 0 ? body + "Договор поставки № " + std::to_string(i) + "\n" : body);
      }
      // What the user waits for: the whole execute_tool call, reply text included; the tool, grep and rg in turn.
      const std::string quoted = q + texts.string() + q;
      std::size_t reply_bytes = 0;
      std::vector<std::function<void()>> works = {
          [&] {
            reply_bytes = tool_app.call("search_files", {{"path", texts.string()}, {"contains", "договор"}}).size();
          },
          [&] {
            expect_ok(files::search_files({{"path", texts.string()}, {"contains", "договор"}}), "content");
          },
          [&] { shell("grep -ril 'договор' " + quoted + " > /dev/null"); }};
      if (have_rg) works.push_back([&] { shell("rg -il 'договор' " + quoted + " > /dev/null"); });
      const auto medians = paired_medians(7, works);
      char what[128];
      std::snprintf(what, sizeof what, "search_files by content, %d files, %d hits", tree.files,
                    tree.files / tree.every);
      report(what, medians[0], "grep -ril", medians[2], "goal <= 1");
      if (have_rg) {
        report("  the same", medians[0], "rg -il (ripgrep)", medians[3], "goal <= 1.5");
      } else {
        std::printf("  rg -il: ripgrep is not installed (scripts/install-deps installs it)\n");
      }
      std::printf("  (the search alone %.3f s; reply %zu bytes; load average %s)\n", medians[1], reply_bytes,
                  load_average().c_str());
      fs::remove_all(texts);
    }
  }

  if (wanted("duplicates")) {
    // 10,000 files, about 1 GiB, 5% of them copies of others.
    const fs::path dupes = base / "dupes";
    for (int d = 0; d < 100; ++d) fs::create_directories(dupes / ("d" + std::to_string(d)));
    std::vector<std::string> originals;
    std::string block(200 * 1024, '\0');
    for (int i = 0; i < 10000; ++i) {
      const fs::path path = dupes / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".bin");
      if (i % 20 == 19 && !originals.empty()) {
        fs::copy_file(originals[rng() % originals.size()], path);
        continue;
      }
      const std::size_t size = 60 * 1024 + rng() % (100 * 1024);
      for (std::size_t k = 0; k < size; k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(block.data() + k, &v, std::min<std::size_t>(8, size - k));
      }
      write_file(path, block.substr(0, size));
      if (originals.size() < 2000) originals.push_back(path.string());
    }
    ours = best_of(2, [&] { expect_ok(files::find_duplicates({{"path", dupes.string()}}), "duplicates"); });
    theirs = best_of(2, [&] { shell("fdupes -r -q " + q + dupes.string() + q + " > /dev/null 2>&1"); });
    report("find_duplicates by content, 10,000 files, ~1 GiB", ours, "fdupes -r", theirs, "goal < 1");
    fs::remove_all(dupes);
  }

  if (wanted("archives")) {
    // A 10,000-entry tree of small text files, packed and unpacked.
    const fs::path tree = base / "tree" / "docs";
    for (int i = 0; i < 10000; ++i) {
      const fs::path folder = tree / ("p" + std::to_string(i / 100));
      fs::create_directories(folder);
      std::string body;
      for (int k = 0; k < 6 + i % 20; ++k) body += filler;
      write_file(folder / ("n" + std::to_string(i) + ".txt"), body);
    }
    const fs::path zip_ref = base / "ref.zip", zip_ours = base / "ours.zip";
    ours = best_of(2, [&] {
      fs::remove(zip_ours);
      auto made = files::create_archive({{"destination", zip_ours.string()}, {"paths", {tree.string()}}});
      if (!made) std::fprintf(stderr, "create_archive failed: %s\n", made.error().c_str());
    });
    theirs = best_of(2, [&] {
      fs::remove(zip_ref);
      shell("cd " + q + (base / "tree").string() + q + " && zip -r -q -6 " + q + zip_ref.string() + q + " docs");
    });
    report("create_archive, 10,000 files", ours, "zip -r -q -6", theirs, "goal <= 1.5");

    int round = 0;
    ours = best_of(2, [&] {
      const fs::path out = base / ("ours-out" + std::to_string(round++));
      expect_ok(
          files::extract_archive({{"path", zip_ref.string()}, {"destination", out.string()}}, files::ExtractOptions{}),
          "extract");
    });
    theirs = best_of(2, [&] {
      const fs::path out = base / ("ref-out" + std::to_string(round++));
      shell("unzip -q -o " + q + zip_ref.string() + q + " -d " + q + out.string() + q);
    });
    report("extract_archive, 10,000-entry ZIP", ours, "unzip -q", theirs, "goal <= 1.5");
  }

  if (wanted("listing")) {
    const fs::path wide = base / "wide";
    fs::create_directories(wide);
    for (int i = 0; i < 3000; ++i) write_file(wide / ("entry-" + std::to_string(i) + ".txt"), "x");
    ours = best_of(3, [&] { expect_ok(files::list_directory({{"path", wide.string()}}), "list"); });
    std::printf("%-52s %8.3f s\n", "list_directory, 3,000 entries", ours);
  }
  fs::remove_all(base);
  return 0;
}
