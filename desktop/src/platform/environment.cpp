/*
 * Answers questions about the process's surroundings, from the live system in SystemEnvironment
 * and from a map in FixedEnvironment. Something that cannot be found comes back as an empty
 * optional, not an error.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace velarion::desktop {

std::optional<std::string> SystemEnvironment::Get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> SystemEnvironment::HomeDir() const {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 when it has no limit to give, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> SystemEnvironment::ExeDir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().string();
}

std::map<std::string, std::string> SystemEnvironment::All() const {
  std::map<std::string, std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first equals sign, so A=b=c gives b=c; for a repeated name, emplace keeps the
    // first value.
    if (eq != std::string::npos) all.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return all;
}

std::optional<std::string> FixedEnvironment::Get(const std::string& name) const {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

}  // namespace velarion::desktop
