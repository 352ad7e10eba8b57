// The kinds of failed system calls.
#include "base/failure.hpp"

#include <cerrno>

namespace nivora::base {

// Sorts errno values into failure kinds, several codes sharing one kind, and returns the caller's
// fallback for the rest. The error_code version checks the category before it delegates here,
// because the same number in another category need not be an errno at all.
FailureKind failure_kind_for_errno(int error, FailureKind otherwise) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return FailureKind::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return FailureKind::access_denied;
    case EBUSY:
    case ETXTBSY:
      return FailureKind::locked;
    case ENOSPC:
    case EDQUOT:
      return FailureKind::disk_full;
    case EEXIST:
      return FailureKind::already_exists;
    case ETIMEDOUT:
      return FailureKind::timeout;
    default:
      return otherwise;
  }
}

FailureKind failure_kind_for(const std::error_code& error, FailureKind otherwise) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return otherwise;
  return failure_kind_for_errno(error.value(), otherwise);
}

}  // namespace nivora::base
