// The worker browser runs on the system's Node.js, which on Debian 12 is its own 18.x: the Debian
// package's Depends names the oldest Node.js it accepts, and every package beside the worker (in the
// build's scripts/node_modules, what the package installs) must admit that version by its engines.node.
// A package that asks for more refuses to load at once (playwright-core 1.62 and later ask for 20), which
// no run on a machine with a newer Node.js would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Version = std::array<int, 3>;

// Debian 12's nodejs, the oldest a stock machine installs the package with.
constexpr Version kDebian12Node{18, 19, 0};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string text_of(const Version& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// "18", "18.19", "18.x", "18.19.0": the numbers given (x and * end them), at most three.
std::optional<std::vector<int>> partial_version(std::string text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == '=')) text.erase(0, 1);
  std::vector<int> parts;
  if (text.empty() || text == "*" || text == "x" || text == "X") return parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t dot = std::min(text.find('.', at), text.size());
    const std::string part = text.substr(at, dot - at);
    if (part == "x" || part == "X" || part == "*") break;
    int value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc{} || end != part.data() + part.size() || parts.size() == 3)
      return std::nullopt;
    parts.push_back(value);
    at = dot + 1;
  }
  return parts;
}

Version filled(const std::vector<int>& parts) {
  Version v{0, 0, 0};
  std::copy(parts.begin(), parts.end(), v.begin());
  return v;
}

// The first version above every one that `parts` stands for: 18.19 -> 18.20.0, 18 -> 19.0.0.
Version above(const std::vector<int>& parts) {
  Version v = filled(parts);
  v[parts.size() - 1] += 1;
  for (std::size_t i = parts.size(); i < 3; ++i) v[i] = 0;
  return v;
}

// Whether one comparator (">=18", "<21", "^18.19.0", "~18.19", "18.x", "*") admits `v`; nullopt for a
// form this check does not read, which fails the test rather than passing it unread.
std::optional<bool> admits_one(const std::string& comparator, const Version& v) {
  static const std::regex form(R"(^(>=|<=|>|<|=|\^|~)?(.*)$)");
  std::smatch match;
  if (!std::regex_match(comparator, match, form)) return std::nullopt;
  const std::string op = match[1];
  const auto parts = partial_version(match[2]);
  if (!parts) return std::nullopt;
  if (parts->empty()) return op.empty() || op == ">=" || op == "=" ? std::optional<bool>(true) : std::nullopt;
  const Version low = filled(*parts);
  if (op == ">=") return v >= low;
  if (op == ">") return v >= above(*parts);
  if (op == "<") return v < low;
  if (op == "<=") return v < above(*parts);
  if (op.empty() || op == "=") return v >= low && v < above(*parts);
  if (op == "~")
    return v >= low && v < above(std::vector<int>(parts->begin(), parts->begin() + (parts->size() > 1 ? 2 : 1)));
  // ^: the leftmost number that is not zero stays.
  std::size_t keep = 0;
  while (keep + 1 < parts->size() && (*parts)[keep] == 0) ++keep;
  return v >= low && v < above(std::vector<int>(parts->begin(), parts->begin() + static_cast<long>(keep) + 1));
}

// An npm range: alternatives split by "||", each a set of comparators split by spaces.
std::optional<bool> admits(const std::string& range, const Version& v) {
  std::string rest = range;
  bool any = false;
  for (;;) {
    const std::size_t bar = rest.find("||");
    std::istringstream alternative(rest.substr(0, bar));
    bool all = true;
    for (std::string comparator; alternative >> comparator;) {
      if (comparator == "-") return std::nullopt;
      // ">= 18" is one comparator.
      if (comparator.find_first_not_of("<>=^~") == std::string::npos) {
        std::string version;
        if (!(alternative >> version)) return std::nullopt;
        comparator += version;
      }
      const auto one = admits_one(comparator, v);
      if (!one) return std::nullopt;
      all = all && *one;
    }
    any = any || all;
    if (bar == std::string::npos) break;
    rest.erase(0, bar + 2);
  }
  return any;
}

TEST(WorkerNodeRange, TheRangeFormsAreReadAsNpmReadsThem) {
  struct Case {
    const char* range;
    Version version;
    std::optional<bool> admitted;
  };
  const Case cases[] = {
      {">=18", {18, 19, 0}, true},
      {">=20", {18, 19, 0}, false},
      {">=18.19.0", {18, 19, 0}, true},
      {">=18.20", {18, 19, 0}, false},
      {">18", {18, 19, 0}, false},
      {">18.18", {18, 19, 0}, true},
      {"<20", {18, 19, 0}, true},
      {"<=18", {18, 19, 0}, true},
      {"<=17", {18, 19, 0}, false},
      {"^18.19.0", {18, 20, 4}, true},
      {"^18.19.0", {20, 0, 0}, false},
      {"^0.2.3", {0, 3, 0}, false},
      {"~18.19", {18, 20, 0}, false},
      {"~18.19.0", {18, 19, 7}, true},
      {"18.x", {18, 0, 1}, true},
      {"*", {18, 19, 0}, true},
      {"", {18, 19, 0}, true},
      {">=14 <18", {18, 19, 0}, false},
      {"^16 || ^18 || >=20", {18, 19, 0}, true},
      {"^16 || >=20", {18, 19, 0}, false},
      {"16 - 20", {18, 19, 0}, std::nullopt},
      {">= 18", {18, 19, 0}, true},
      {">=18.0.0-rc", {18, 19, 0}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(admits(c.range, c.version), c.admitted) << c.range << " for " << text_of(c.version);
}

// The oldest Node.js the Debian package accepts: the version on the nodejs line of its Depends.
std::optional<Version> depends_floor() {
  std::istringstream lines(read_file(NIVORA_RUNTIME_PACKAGES));
  static const std::regex entry(R"(^depends\s+nodejs\s*\(>=\s*([0-9.]+)\)\s*$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, entry)) continue;
    const auto parts = partial_version(match[1]);
    if (parts && !parts->empty()) return filled(*parts);
  }
  return std::nullopt;
}

TEST(WorkerNode, TheDebianPackageNamesTheOldestNodeItRunsOnAndDebian12HasIt) {
  const auto floor = depends_floor();
  ASSERT_TRUE(floor) << NIVORA_RUNTIME_PACKAGES << " has no line \"depends nodejs (>= N.M)\"";
  EXPECT_LE(*floor, kDebian12Node) << "Debian 12's Node.js " << text_of(kDebian12Node)
                                   << " would not install the package";
}

TEST(WorkerNode, EveryPackageBesideTheWorkerAdmitsThatNode) {
  const auto floor = depends_floor();
  ASSERT_TRUE(floor);
  const fs::path scripts = fs::path(NIVORA_BINARY_DIR) / "scripts";
  const fs::path modules = scripts / "node_modules";
  // Every package folder, scoped ones and the ones nested in another package's node_modules too.
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(modules, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != "package.json") continue;
    const fs::path folder = it->path().parent_path();
    const bool scoped = folder.parent_path().filename().string().starts_with("@");
    const fs::path owner = scoped ? folder.parent_path().parent_path() : folder.parent_path();
    if (owner.filename() != "node_modules") continue;
    const auto manifest = nlohmann::json::parse(read_file(it->path()), nullptr, false);
    ASSERT_FALSE(manifest.is_discarded()) << it->path();
    const std::string name = manifest.value("name", folder.filename().string());
    names.insert(name);
    const auto engines = manifest.find("engines");
    if (engines == manifest.end() || !engines->is_object() || !engines->contains("node")) continue;
    const std::string range = (*engines)["node"].get<std::string>();
    const auto admitted = admits(range, *floor);
    ASSERT_TRUE(admitted) << name << ": engines.node \"" << range << "\" is a form this check does not read";
    EXPECT_TRUE(*admitted) << name << " " << manifest.value("version", "") << " asks for Node.js \"" << range
                           << "\", but the package may get Node.js " << text_of(*floor);
  }
  ASSERT_FALSE(ec) << modules << ": " << ec.message();
  EXPECT_TRUE(names.contains("playwright-core")) << modules;

  // What the worker's modules import by a bare name is found there, so the check above saw it.
  static const std::regex import(R"((?:\bfrom|\bimport)\s*\(?\s*["']([^"']+)["'])");
  for (const char* script : {"browser-worker.mjs", "page-loops.mjs", "page-script.mjs"}) {
    const std::string text = read_file(scripts / script);
    ASSERT_FALSE(text.empty()) << scripts / script;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), import); it != std::sregex_iterator(); ++it) {
      const std::string specifier = (*it)[1];
      if (specifier.starts_with("node:") || specifier.starts_with(".") || specifier.starts_with("/")) continue;
      const std::size_t slash = specifier.find('/', specifier.starts_with("@") ? specifier.find('/') + 1 : 0);
      EXPECT_TRUE(names.contains(specifier.substr(0, slash)))
          << script << " imports " << specifier << ", not in " << modules;
    }
  }
}

}  // namespace
