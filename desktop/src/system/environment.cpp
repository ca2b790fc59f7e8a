/*
 * Reads the process's real variables, home and program folder afresh on every call, and answers
 * from plain fields for the fixed variant. PathVariable works over either one through the
 * interface.
 */
#include "system/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "system/account.h"
#include "system/files.h"

extern char** environ;

namespace velarion::desktop {

std::optional<std::string> SystemEnvironment::Get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> SystemEnvironment::HomeDir() const { return system::HomeFolder(Get("HOME")); }

std::optional<std::string> SystemEnvironment::ExeDir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The link is resolved by the kernel, so neither argv[0] nor the working folder matters.
  if (ec) return std::nullopt;
  return exe.parent_path().string();
}

std::map<std::string, std::string> SystemEnvironment::All() const {
  std::map<std::string, std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first "=", so "A=b=c" gives A the value "b=c"; an entry without "=" is
    // skipped, and a repeated name keeps its first value.
    if (eq != std::string::npos) all.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return all;
}

std::optional<std::string> PathVariable(const Environment& env, const std::string& name) {
  auto v = env.Get(name);
  if (!v || v->empty()) return std::nullopt;
  // With no home folder known, the value goes back with its "~" in place.
  if (auto home = env.HomeDir()) return ExpandHome(*v, *home);
  return v;
}

std::optional<std::string> FixedEnvironment::Get(const std::string& name) const {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

}  // namespace velarion::desktop
