#include "system/os_error.h"

#include <cstring>

namespace velarion::desktop {

std::string OsErrorText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string OsErrorText(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace velarion::desktop
