// Screenshot file paths and the tidy of old screenshots, throttled to one scan per six hours.
#include "tools/snapshots.hpp"

#include <ctime>
#include <mutex>
#include <optional>
#include <random>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/data_folder.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;

namespace {

// Guards last_tidy. It is held for the time check only, so a slow folder scan does not block other
// callers.
std::mutex throttle_mutex;
std::optional<std::chrono::steady_clock::time_point> last_tidy;

bool all_digits(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range, which would let
  // "shot-.png" through.
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_screenshot_name(std::string_view original) {
  if (std::ranges::any_of(original, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
  const std::string name = base::ascii_lower(original);
  std::string_view n = name;
  // shot-<digits>.png
  if (n.starts_with("shot-") && n.ends_with(".png") && all_digits(n.substr(5, n.size() - 9))) return true;
  // <8 digits>-<6 digits>-<label>-<6 hex>.png|.jpg
  if (!(n.ends_with(".png") || n.ends_with(".jpg")) || n.size() < 16 + 4) return false;
  // The length check above leaves at least 20 characters, so the fixed positions 8 and 15 are in
  // range.
  if (!all_digits(n.substr(0, 8)) || n[8] != '-' || !all_digits(n.substr(9, 6)) || n[15] != '-') return false;
  const std::string_view rest = n.substr(16, n.size() - 16 - 4);
  // The last dash splits label from id because a label may hold dashes itself:
  // "main-window-0a1b2c" gives "main-window" and "0a1b2c".
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view label = rest.substr(0, dash);
  const std::string_view id = rest.substr(dash + 1);
  if (label.empty() || !std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      })) {
    return false;
  }
  return id.size() == 6 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void reset_screenshot_throttle() {
  std::lock_guard lock(throttle_mutex);
  last_tidy.reset();
}

void prune_screenshots(const fs::path& folder) {
  {
    std::lock_guard lock(throttle_mutex);
    const auto now = std::chrono::steady_clock::now();
    // 21600 seconds are the six hours: after 21599 the call returns, after 21600 it scans. The
    // limit is shared by all folders.
    if (last_tidy && std::chrono::duration_cast<std::chrono::seconds>(now - *last_tidy).count() < 21600) return;
    // Set before the scan, so a second thread arriving meanwhile returns at once.
    last_tidy = now;
  }
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_screenshot_name(base::lossy_utf8(it->path().filename().native()))) continue;
    std::error_code e2;
    // symlink_status does not follow links, so a link with a screenshot's name is left alone.
    const auto st = it->symlink_status(e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    const auto written = it->last_write_time(e2);
    if (e2 || written > now) continue;
    // 1209600 seconds are 14 days of 86400; a file of exactly that age stays. A failed removal is
    // ignored and the scan goes on.
    if (now - written > std::chrono::seconds(1'209'600)) fs::remove(it->path(), e2);
  }
}

void tidy_screenshots() {
  if (auto folder = data_subdir("screenshots")) prune_screenshots(*folder);
}

std::expected<std::string, std::string> new_screenshot_path(std::string_view label) {
  auto folder = data_subdir("screenshots");
  if (!folder) return std::unexpected(std::string("Не удалось создать каталог для скриншотов"));
  prune_screenshots(*folder);
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Stays in place if the local time cannot be had; its digits still fit the pattern of
  // is_screenshot_name.
  char stamp[32] = "00000000-000000";
  if (localtime_r(&t, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  thread_local std::mt19937 rng{std::random_device{}()};
  char id[8];
  // The mask keeps 24 bits, so there are exactly six digits and the terminator fits: 255 becomes
  // "0000ff".
  std::snprintf(id, sizeof id, "%06x", static_cast<unsigned>(rng() & 0xffffffu));
  // The label goes in unchanged. The tidy recognises the file later only if the label is made of
  // ASCII letters, digits and dashes.
  const fs::path path = *folder / (std::string(stamp) + "-" + std::string(label) + "-" + id + ".png");
  return base::lossy_utf8(path.native());
}

}  // namespace nivora::tools
