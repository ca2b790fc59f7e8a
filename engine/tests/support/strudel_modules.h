// Where the tests that evaluate the engine's Strudel code find Strudel's own packages.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <sstream>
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

// The node program on PATH, or empty.
inline std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/usr/local/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "node")) {
      return (std::filesystem::path(dir) / "node").string();
    }
  }
  return "";
}

// The opening of a node script that evaluates programs as the interface's Strudel host does
// (transpile, then evaluate in Strudel's scope), without audio. It is run as
// `node script.mjs <modules folder> <JSON file of programs>` and leaves `evaluate`, `core`
// and `programsFile` to the rest of the script. @kabelsalat/web, a dependency of
// @strudel/core, names a browser bundle as its main file, so its ES module build is loaded in
// its place.
inline constexpr const char* kStrudelScriptPrelude = R"js(
import { createRequire, register } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { readFileSync } from "node:fs";
const [modules, programsFile] = process.argv.slice(2);
const hook = `export async function resolve(specifier, context, next) {
  if (specifier === "@kabelsalat/web") return next("@kabelsalat/web/dist/index.mjs", context);
  return next(specifier, context);
}`;
register("data:text/javascript," + encodeURIComponent(hook), pathToFileURL(join(modules, "/")));
const require = createRequire(join(modules, "resolve-from-here.js"));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const core = await load("@strudel/core");
const mini = await load("@strudel/mini");
const tonal = await load("@strudel/tonal");
const { evaluate } = await load("@strudel/transpiler");
await core.evalScope(core, mini, tonal);
)js";

}  // namespace velarion::testing
