// Where the tests that evaluate the engine's Strudel code find Strudel's own packages.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#ifndef VELARION_STRUDEL_MODULES_DIR
#error "VELARION_STRUDEL_MODULES_DIR names the web interface's folder"
#endif

namespace velarion::testing {

// The folder expected to hold Strudel's packages: VELARION_STRUDEL_MODULES when set (and then
// no other), else the web interface, which installs them from its lock file.
inline std::string ExpectedStrudelModulesDir() {
  const char* env = std::getenv("VELARION_STRUDEL_MODULES");
  return env ? env : VELARION_STRUDEL_MODULES_DIR;
}

// That folder when its node_modules holds the packages, else empty.
inline std::string StrudelModulesDir() {
  std::filesystem::path dir = ExpectedStrudelModulesDir();
  if (std::filesystem::exists(dir / "node_modules" / "@strudel" / "transpiler" / "package.json")) return dir.string();
  return "";
}

}  // namespace velarion::testing
