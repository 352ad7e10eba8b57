// Shared pieces of the file tools.
#include "tools/files/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::files {

// Turns loose JSON arguments, paths, times and system errors into the forms the file tools work
// with. The optional readers report a missing key and a value of the wrong type alike as nullopt,
// so the caller picks the default, while required_path_arg passes an error on. The two
// file-opening helpers delegate to base and put their failures through read_error_text. No state
// is kept between calls.
std::optional<std::uint64_t> optional_count_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A number held as a signed integer is accepted from 0 up; -1, 2.5 and "3" all count as absent.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> optional_bool_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> optional_string_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::filesystem::path, base::Failure> required_path_arg(const Json& args, std::string_view key) {
  auto text = required_str_arg(args, key);
  if (!text) return std::unexpected(text.error());
  return absolute_path(*text);
}

// Trailing slashes are dropped first, so "/a/b//" gives "b"; the root has no last component and
// gives an empty string.
std::string last_component(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") return {};
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Only the part after the last dot counts, lowercased: "A.TAR.GZ" gives "gz", while ".bashrc" and
// "a." give an empty string.
std::string file_extension(std::string_view name) {
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return base::lower_text(base::lossy_utf8(name.substr(dot + 1)));
}

// Brings entries to the form file_extension returns, so " .JPG " becomes "jpg". Items that are not
// strings or end up empty are dropped.
std::vector<std::string> read_extensions_arg(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (!item.is_string()) continue;
    std::string_view text = base::trim_unicode_space(item.get_ref<const std::string&>());
    while (text.starts_with('.')) text.remove_prefix(1);
    std::string lowered = base::lower_text(text);
    if (!lowered.empty()) out.push_back(std::move(lowered));
  }
  return out;
}

std::optional<std::int64_t> epoch_seconds(std::int64_t seconds) {
  if (seconds < 0) return std::nullopt;
  return seconds;
}

Json format_file_time(std::optional<std::int64_t> seconds_since_epoch) {
  if (!seconds_since_epoch || *seconds_since_epoch < 0) return nullptr;
  const std::time_t t = static_cast<std::time_t>(*seconds_since_epoch);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return nullptr;
  char stamp[40];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local) == 0) return nullptr;
  const long offset = local.tm_gmtoff;
  // The sign is split off so the divisions work on a positive number: -12600 seconds gives 3 hours
  // and 30 minutes, printed as "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(magnitude / 3600 % 100),
                static_cast<int>((magnitude / 60) % 60));
  return std::string(stamp) + zone;
}

base::Failure errno_text(int error) {
  return base::os_error_text(std::error_code(error, std::generic_category()));
}

namespace {

// The file tools' text of a failed read: the system's, and one of their own for what is no file.
base::Failure read_error_text(const std::error_code& error) {
  if (error == std::errc::invalid_argument) {
    return base::refused("это не обычный файл (канал, сокет или устройство) — его содержимое не читается как файл");
  }
  return base::or_kind(base::os_error_text(error), base::FailureKind::read);
}

}  // namespace

// The caller receives a plain int, which closes nothing when it goes out of scope.
std::expected<int, base::Failure> open_regular_file(const std::filesystem::path& path) {
  auto fd = base::open_regular_file(path);
  if (!fd) return std::unexpected(read_error_text(fd.error()));
  return *fd;
}

std::expected<std::string, base::Failure> read_whole_file(const std::filesystem::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes) return std::unexpected(read_error_text(bytes.error()));
  return std::move(*bytes);
}

// Compares resolved paths, so a symlink equals its target but two hard links to one file differ. A
// path that cannot be resolved, such as a missing one, gives false.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  const auto ca = std::filesystem::canonical(a, ea);
  const auto cb = std::filesystem::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

std::string group_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For 1234567 lead is 1 and spaces go before indexes 1 and 4, giving "1 234 567". The i >=
    // lead test keeps the unsigned subtraction from wrapping, and i != 0 prevents a leading space
    // when lead is 0.
    if (i != 0 && i >= lead && (i - lead) % 3 == 0) out.push_back(' ');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace nivora::tools::files
