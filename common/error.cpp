/*
 * Builds Error values from OS error numbers, joins their context chains, and throws Panic for
 * broken invariants.
 */
#include "common/error.h"

#include <cerrno>
#include <system_error>

namespace tavi_voice {

Error Error::from_errno(int errnum) {
  ErrorKind kind = ErrorKind::Io;
  if (errnum == ENOENT) kind = ErrorKind::NotFound;
  // Both EACCES and EPERM count as PermissionDenied; other numbers except ENOENT stay Io.
  if (errnum == EACCES || errnum == EPERM) kind = ErrorKind::PermissionDenied;
  return Error(fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum), kind);
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace tavi_voice
