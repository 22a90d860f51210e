#include "write_failure.hpp"

#include <cerrno>
#include <cstring>

namespace diamonds {

const char* failure_kind(int error) noexcept {
  switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENETDOWN:
      return "resource vanished";
    case EIO:
      return "hardware fault";
    case ENOSPC:
    case ENOBUFS:
      return "resource exhausted";
    case EDQUOT:
    case EFBIG:
    case EACCES:
    case EPERM:
      return "permission denied";
    case EBADF:
    case EINVAL:
    case EDESTADDRREQ:
    case ENOTCONN:
      return "invalid argument";
    case ENXIO:
    case ENETUNREACH:
      return "does not exist";
    case ESHUTDOWN:
      return "illegal operation";
    default:  // EFAULT, ECONNABORTED and every error a write is not known to report
      return "failed";
  }
}

std::string write_failure::text() const {
  std::string text = stream;
  text += ": ";
  text += operation;
  text += ": ";
  text += kind();
  // Only LC_CTYPE comes from the environment, so this text stays untranslated.
  const char* system_text = std::strerror(error);
  if (system_text != nullptr && *system_text != '\0') {
    text += " (";
    text += system_text;
    text += ')';
  }
  return text;
}

}  // namespace diamonds
