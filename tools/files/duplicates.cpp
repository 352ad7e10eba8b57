// find_duplicates: same-size files compared by SHA-256, or names compared without letter case.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/files/walk.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::files {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kHashChunk = 1 << 20;
constexpr std::size_t kMaxListedGroups = 200;

struct Candidate {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
};

struct Group {
  std::uint64_t size = 0;
  std::vector<const Candidate*> files;
  [[nodiscard]] std::uint64_t wasted() const { return size * (files.size() - 1); }
};

using Digest = std::array<unsigned char, 32>;

// The file's SHA-256, or nothing when it cannot be read whole before the deadline.
std::optional<Digest> hash_file(const std::string& path, Clock::time_point deadline, std::vector<char>& buffer) {
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::optional<Digest> result;
  for (;;) {
    if (Clock::now() >= deadline) break;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      Digest digest{};
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
      result = digest;
      break;
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

std::vector<Group> group_by_content(const std::vector<Candidate>& candidates, Clock::time_point deadline,
                                    bool& truncated) {
  std::map<std::uint64_t, std::vector<const Candidate*>> by_size;
  for (const auto& c : candidates) by_size[c.size].push_back(&c);
  std::vector<Group> groups;
  std::vector<char> buffer(kHashChunk);
  for (const auto& [size, files] : by_size) {
    if (files.size() < 2) continue;
    std::map<Digest, std::vector<const Candidate*>> by_digest;
    for (const Candidate* file : files) {
      auto digest = hash_file(file->path, deadline, buffer);
      if (!digest) {
        truncated = true;
        continue;
      }
      by_digest[*digest].push_back(file);
    }
    for (auto& [digest, same] : by_digest) {
      if (same.size() >= 2) groups.push_back({size, std::move(same)});
    }
  }
  return groups;
}

std::vector<Group> group_by_name(const std::vector<Candidate>& candidates) {
  std::map<std::string, std::vector<const Candidate*>> by_key;
  for (const auto& c : candidates) by_key[base::lower_text(base::lossy_utf8(last_component(c.path)))].push_back(&c);
  std::vector<Group> groups;
  for (auto& [key, files] : by_key) {
    if (files.size() < 2) continue;
    std::uint64_t largest = 0;
    for (const Candidate* file : files) largest = std::max(largest, file->size);
    groups.push_back({largest, std::move(files)});
  }
  return groups;
}

Json group_to_json(const Group& group) {
  Json files = Json::array();
  for (const Candidate* file : group.files) {
    Json item;
    item["path"] = base::lossy_utf8(file->path);
    item["modified"] = format_file_time(file->modified);
    files.push_back(std::move(item));
  }
  Json out;
  out["count"] = group.files.size();
  out["size"] = group.size;
  out["files"] = std::move(files);
  return out;
}

}  // namespace

ToolResult find_duplicates(const Json& args, const DuplicateOptions& options) {
  auto path = required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  struct stat root_st {};
  if (::stat(path->c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
    return std::unexpected("Каталог не найден: " + path_text(*path));
  }
  bool by_name = false;
  if (auto by = optional_string_arg(args, "by")) {
    if (*by == "name")
      by_name = true;
    else if (*by != "content")
      return std::unexpected(std::string("by — content (по содержимому) или name (по имени)"));
  }
  const std::uint64_t min_size = optional_count_arg(args, "min_size").value_or(1);
  const bool recursive = optional_bool_arg(args, "recursive").value_or(true);
  const auto deadline = Clock::now() + options.time_limit;

  std::vector<Candidate> candidates;
  bool truncated = false;
  std::string root = path->native();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  walk_tree(root, WalkOptions{recursive ? -1 : 1}, [&](const WalkEntry& entry) {
    if (Clock::now() >= deadline || candidates.size() >= options.max_candidates) {
      truncated = true;
      return WalkStep::stop;
    }
    if (entry.type == EntryType::directory) return prune_heavy_dir(entry) ? WalkStep::skip_subtree : WalkStep::next;
    if (entry.type != EntryType::file) return WalkStep::next;
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) != 0) {
      if (min_size == 0) candidates.push_back({entry.path, 0, std::nullopt});
      return WalkStep::next;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= min_size) candidates.push_back({entry.path, size, epoch_seconds(st.st_mtim.tv_sec)});
    return WalkStep::next;
  });

  std::vector<Group> groups = by_name ? group_by_name(candidates) : group_by_content(candidates, deadline, truncated);
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.wasted() > b.wasted(); });
  std::uint64_t duplicate_files = 0, wasted = 0;
  Json listed = Json::array();
  for (const auto& group : groups) {
    duplicate_files += group.files.size() - 1;
    wasted += group.wasted();
    if (listed.size() < kMaxListedGroups) listed.push_back(group_to_json(group));
  }
  Json reply;
  reply["by"] = by_name ? "name" : "content";
  reply["duplicate_files"] = duplicate_files;
  reply["duplicate_groups"] = groups.size();
  reply["groups_listed"] = listed.size();
  reply["groups"] = std::move(listed);
  reply["root"] = path_text(*path);
  reply["scanned"] = candidates.size();
  reply["truncated"] = truncated;
  reply["wasted_bytes"] = wasted;
  return reply;
}

ToolResult find_duplicates(const Json& args) {
  return find_duplicates(args, DuplicateOptions{});
}

}  // namespace nivora::tools::files
