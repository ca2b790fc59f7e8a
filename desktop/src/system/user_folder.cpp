/*
 * Derives paths under the home folder that the environment reports, asking for it afresh on each
 * call; only Ensure touches the disk.
 */
#include "system/user_folder.h"

#include "system/files.h"

namespace velarion::desktop {

Result<std::string> UserFolder::Dir() const {
  auto home = env_.HomeDir();
  if (!home) return Fail("Could not find home directory");
  std::string dir = *home;
  // A home of "/" gives "/.velarion", without a doubled slash.
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + ".velarion";
}

Result<std::string> UserFolder::Path(const std::string& name) const {
  auto dir = Dir();
  if (!dir) return dir;
  return *dir + "/" + name;
}

Status UserFolder::Ensure() const {
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  return MakeDirs(*dir, 0700);
}

}  // namespace velarion::desktop
