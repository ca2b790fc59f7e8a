#include "platform/os_error.h"

#include <cstring>

namespace velarion::desktop {

std::string OsErrorText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace velarion::desktop
