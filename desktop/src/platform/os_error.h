#pragma once
// Operating-system errors as the interface shows them: the system's description followed
// by " (os error N)".

#include <string>

namespace velarion::desktop {

std::string OsErrorText(int err);

}  // namespace velarion::desktop
