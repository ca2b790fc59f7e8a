#pragma once
// Product version of a Windows executable, read from the fixed file information of its
// version resource. Every read is bounded by the file's size and by fixed caps, so a
// truncated or hostile file gives the empty text, never a crash or a long walk.

#include <string>

namespace velarion::desktop::system {

// "major.minor", or "major" alone when minor is 0; "" when the file has no readable
// version resource.
std::string FileProductVersion(const std::string& path);

}  // namespace velarion::desktop::system
