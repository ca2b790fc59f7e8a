/*
 * Decides between hardware and software GL from one variable and the names in a folder. A folder
 * that is missing or can't be read counts as having no render node.
 */
#include "system/gpu.h"

#include <filesystem>
#include <system_error>

namespace velarion::desktop::system {

bool SoftwareGlOnly(const Environment& env, const std::string& dri_dir) {
  if (auto forced = env.Get("LIBGL_ALWAYS_SOFTWARE"); forced && !forced->empty() && *forced != "0") return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

}  // namespace velarion::desktop::system
