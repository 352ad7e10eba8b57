// Readers for the mandatory arguments of tool calls and the working-copy name helper.
#include "tools/args.hpp"

#include <chrono>
#include <cstdint>
#include <system_error>

#include "base/text.hpp"

namespace nivora::tools {
namespace {

// The readers look up a key, check its type before taking the value, and either return it or give
// an absence or a refusal. A refusal names the argument and describes what came instead, so the
// caller can correct the call. Apart from them, working_copy_path picks a file name for a copy
// beside the original, continuing the number the name already carries.
std::string missing_message(std::string_view what, std::string_view key, const nlohmann::json* value) {
  std::string out(what);
  out += key;
  out += ", пришло: ";
  out += describe_arg_value(value);
  return out;
}

// Null means that args is not an object or has no such key; a key holding JSON null gives a real
// pointer, so messages can tell the two apart. The pointer leads into args and lives only as long
// as it does.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

bool is_blank(std::string_view text) {
  return base::trim_unicode_space(text).empty();
}

// Reads the digits of a counter; false when they are not a plain unsigned 32-bit number.
bool read_counter(std::string_view digits, std::uint32_t& out) {
  // One leading plus is allowed, but "+" alone has no digits and fails.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is. 4294967295 passes and 4294967296 does
    // not.
    if (value > UINT32_MAX) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

std::string describe_arg_value(const nlohmann::json* value) {
  if (value == nullptr) return "ничего";
  const nlohmann::json& v = *value;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "логическое true" : "логическое false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "число " + v.dump();
    case nlohmann::json::value_t::string:
      // Blank strings are named separately, because required_str_arg refuses them although their
      // type is right.
      return is_blank(v.get_ref<const std::string&>()) ? "пустая строка" : "строка";
    case nlohmann::json::value_t::array:
      return "массив из " + std::to_string(v.size()) + " элементов";
    case nlohmann::json::value_t::object: {
      std::string out = "объект с ключами {";
      std::size_t shown = 0;
      // Names at most four keys and no values, which keeps the message short for large objects.
      for (auto it = v.begin(); it != v.end() && shown < 4; ++it, ++shown) {
        if (shown > 0) out += ", ";
        out += it.key();
      }
      return out + "}";
    }
    default:
      return "null";
  }
}

std::expected<std::string, base::Failure> required_str_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = find_arg(args, key);
  if (value != nullptr && value->is_string() && !is_blank(value->get_ref<const std::string&>())) {
    // Returns the text as it came: blanks around it are not trimmed, they only do not count as
    // content.
    return value->get<std::string>();
  }
  return std::unexpected(base::bad_arguments(missing_message("Нужен строковый аргумент ", key, value)));
}

std::expected<double, base::Failure> required_num_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = find_arg(args, key);
  if (value != nullptr && value->is_number()) return value->get<double>();
  return std::unexpected(base::bad_arguments(missing_message("Нужен числовой аргумент ", key, value)));
}

// A value of the wrong type is treated like a missing one: "5" as a string gives no number and no
// error.
std::optional<double> optional_num_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = find_arg(args, key);
  if (value != nullptr && value->is_number()) return value->get<double>();
  return std::nullopt;
}

std::optional<std::string> arg_path_str(const nlohmann::json& args) {
  const nlohmann::json* value = find_arg(args, "path");
  // Unlike required_str_arg, this lets an empty or blank string through.
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// For report.docx the result is "report (НИВОРА).docx", or "report (НИВОРА 2).docx" if that one
// exists. Nothing is created on disk here.
std::filesystem::path working_copy_path(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  // Has no closing bracket, so one search finds both the plain and the numbered form.
  static constexpr std::string_view marker = " (НИВОРА";

  const fs::path name = path.filename();
  std::string base;
  std::string extension;
  if (!name.empty()) {
    const std::string file = name.string();
    const auto dot = file.rfind('.');
    // A leading dot does not start an extension, so .profile stays whole. Only the last dot
    // splits: a.tar.gz gives "a.tar" and ".gz".
    if (dot == std::string::npos || dot == 0) {
      base = file;
    } else {
      base = file.substr(0, dot);
      extension = file.substr(dot);
    }
  }

  // The printed number is counter + 1, and 0 stands for the form without a number.
  std::uint32_t counter = 0;
  // Takes off a suffix left by an earlier copy, so suffixes do not pile up. "a (НИВОРА)" continues
  // with 2, and "a (НИВОРА 5)" sets the counter to 5 and continues with 6. If the bracket holds
  // anything else, the name stays whole.
  if (!base.empty() && base.back() == ')') {
    const std::string_view inner(base.data(), base.size() - 1);
    const auto at = inner.rfind(marker);
    if (at != std::string_view::npos) {
      const std::string_view rest = inner.substr(at + marker.size());
      std::uint32_t start = 0;
      if (rest.empty()) {
        base.resize(at);
        counter = 1;
      } else if (rest.front() == ' ' && read_counter(rest.substr(1), start)) {
        // The number is already in start: inner and rest look into base and must not be read after
        // this cut.
        base.resize(at);
        counter = start;
      }
    }
  }

  const fs::path folder = path.parent_path();
  for (int tries = 0; tries < 99; ++tries, ++counter) {
    // Widened to 64 bits before adding 1, so the largest counter prints as 4294967296 and not as
    // 0.
    const std::string suffix =
        counter == 0 ? std::string(" (НИВОРА)") : " (НИВОРА " + std::to_string(std::uint64_t{counter} + 1) + ")";
    const fs::path candidate = folder / (base + suffix + extension);
    std::error_code ec;
    // The form with an error code keeps a failed lookup from throwing.
    if (!fs::exists(fs::status(candidate, ec))) return candidate;
  }
  // After 99 taken names the current Unix time in seconds serves as the number, with a clock set
  // before 1970 counted as 0.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return folder / (base + " (НИВОРА " + std::to_string(seconds < 0 ? 0 : seconds) + ")" + extension);
}

}  // namespace nivora::tools
