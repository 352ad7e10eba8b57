// A failure's text together with what kind of failure it is, so that the code a caller switches on
// travels with the words instead of being guessed from them later. The type is a std::string (the
// text) with a kind beside it: every function that takes or returns a text takes it unchanged, a
// `std::expected<T, std::string>` accepts it (the kind is then dropped: that path reports a plain
// failure, as every path did before), and a text put before or after it keeps its kind, so the usual
// "what failed: " + why wrapping carries the kind up without each caller restating it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace nivora::base {

enum class FailureKind : std::uint8_t {
  other,           // nothing more specific is known
  not_found,       // the file or folder named does not exist
  access_denied,   // the system refused access to it
  locked,          // another program holds it
  disk_full,       // no room left on the disk (or in the quota)
  already_exists,  // something is already at the name
  read,            // reading it failed
  write,           // writing it failed
  parse,           // its content is not of the form it should have
  too_large,       // it is beyond a size the reader or writer takes
  refused,         // the operation is not allowed on it
  timeout,         // it did not end within its time
  arguments,       // the caller's arguments are missing or malformed
  stopped,         // the user stopped it
  not_started,     // the program named could not be started
};

class Failure : public std::string {
 public:
  Failure() = default;
  Failure(std::string text, FailureKind kind = FailureKind::other)  // NOLINT: a bare text is a plain failure
      : std::string(std::move(text)), kind_(kind) {}
  Failure(const char* text, FailureKind kind = FailureKind::other)  // NOLINT
      : std::string(text), kind_(kind) {}

  [[nodiscard]] FailureKind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return *this; }

 private:
  FailureKind kind_ = FailureKind::other;
};

// The kind of a failed system call's errno, or `otherwise` when the errno says nothing more specific
// (EIO while reading is a read failure, while writing a write failure).
[[nodiscard]] FailureKind failure_kind_for_errno(int error, FailureKind otherwise = FailureKind::other);
// The kind of an error code: its errno's for the system and generic categories, else `otherwise`.
[[nodiscard]] FailureKind failure_kind_for(const std::error_code& error, FailureKind otherwise = FailureKind::other);

// The common constructors.
[[nodiscard]] inline Failure not_found(std::string text) {
  return {std::move(text), FailureKind::not_found};
}
[[nodiscard]] inline Failure parse_failure(std::string text) {
  return {std::move(text), FailureKind::parse};
}
[[nodiscard]] inline Failure too_large(std::string text) {
  return {std::move(text), FailureKind::too_large};
}
[[nodiscard]] inline Failure refused(std::string text) {
  return {std::move(text), FailureKind::refused};
}
[[nodiscard]] inline Failure timed_out(std::string text) {
  return {std::move(text), FailureKind::timeout};
}
[[nodiscard]] inline Failure bad_arguments(std::string text) {
  return {std::move(text), FailureKind::arguments};
}
[[nodiscard]] inline Failure stopped(std::string text) {
  return {std::move(text), FailureKind::stopped};
}
[[nodiscard]] inline Failure not_started(std::string text) {
  return {std::move(text), FailureKind::not_started};
}
// A failed system call while reading or writing: the kind its errno gives, else read or write.
[[nodiscard]] inline Failure read_failure(std::string text, int error) {
  return {std::move(text), failure_kind_for_errno(error, FailureKind::read)};
}
[[nodiscard]] inline Failure write_failure(std::string text, int error) {
  return {std::move(text), failure_kind_for_errno(error, FailureKind::write)};
}
// The same text with the kind `otherwise` unless it already has a more specific one.
[[nodiscard]] inline Failure or_kind(Failure failure, FailureKind otherwise) {
  if (failure.kind() != FailureKind::other) return failure;
  return {static_cast<std::string&&>(failure), otherwise};
}

// A text joined to a failure keeps the failure's kind (the wrapping of a cause in its context). The
// standard operators would take a failure for its std::string and drop the kind.
[[nodiscard]] inline Failure operator+(std::string before, const Failure& failure) {
  before.append(failure);
  return {std::move(before), failure.kind()};
}
[[nodiscard]] inline Failure operator+(const char* before, const Failure& failure) {
  return std::string(before) + failure;
}
[[nodiscard]] inline Failure operator+(const Failure& failure, std::string_view after) {
  std::string out;
  out.reserve(failure.size() + after.size());
  out.append(failure).append(after);
  return {std::move(out), failure.kind()};
}
[[nodiscard]] inline Failure operator+(const Failure& failure, std::string after) {
  return failure + std::string_view(after);
}
[[nodiscard]] inline Failure operator+(const Failure& failure, const char* after) {
  return failure + std::string_view(after);
}
[[nodiscard]] inline Failure operator+(const Failure& failure, char after) {
  return failure + std::string_view(&after, 1);
}
// Two failures joined: the cause (the later one) names the kind when it has one.
[[nodiscard]] inline Failure operator+(const Failure& first, const Failure& second) {
  return {std::string(first) + std::string(second), second.kind() != FailureKind::other ? second.kind() : first.kind()};
}

}  // namespace nivora::base
