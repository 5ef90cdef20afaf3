/*
 * Builds the exception that folder operations throw and sorts failures the machine causes from
 * those of the source. The constructor fixes kind, value, origin and message once; the verdict is
 * later worked out from the first three.
 */
#include <OrvaneShareKit/SafeFolder.hpp>

#include <cstdio>
#include <cstring>

#include <errno.h>

namespace orvane {

SafeFolder::Failure::Failure(Kind kind, std::int64_t value, Origin origin) noexcept
    : kind_(kind), value_(value), origin_(kind == Kind::system ? origin : Origin::source) {
  switch (kind) {
    case Kind::system:
      // Null for a number the C library doesn't know; the message then carries the number alone.
      if (const char* description = ::strerrordesc_np(static_cast<int>(value))) {
        std::snprintf(text_, sizeof text_, "system error %d (%s)", static_cast<int>(value), description);
      } else {
        std::snprintf(text_, sizeof text_, "system error %d", static_cast<int>(value));
      }
      break;
    case Kind::tooLarge:
      std::snprintf(text_, sizeof text_, "too large: %lld bytes", static_cast<long long>(value));
      break;
    case Kind::notRegularFile:
      std::snprintf(text_, sizeof text_, "not a regular file");
      break;
  }
}

// Formatted at construction into the object's own buffer, so nothing can fail here.
const char* SafeFolder::Failure::what() const noexcept { return text_; }

bool SafeFolder::Failure::machineFault() const noexcept {
  if (kind_ != Kind::system) return false;
  switch (error()) {
    case EINTR:
    case EWOULDBLOCK:  // a lease another holds, until it lets go (EAGAIN)
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
      return true;
    case EIO:
    case EACCES:
    case EPERM:
    case ENOENT:
      // ENOENT from a source gives false, from a target or store true.
      return origin_ != Origin::source;
    default:
      // ENOTDIR, for example, counts only in the store.
      return origin_ == Origin::store;
  }
}

}  // namespace orvane
