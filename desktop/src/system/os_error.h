#pragma once
// Operating-system errors as the interface shows them: the system's description followed by
// " (os error N)", the form every file-system error takes inside a command's error text.

#include <string>
#include <system_error>

namespace velarion::desktop {

std::string OsErrorText(int err);
std::string OsErrorText(const std::error_code& ec);

}  // namespace velarion::desktop
