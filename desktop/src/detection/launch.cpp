#include "detection/launch.h"

#include <algorithm>
#include <map>

#include "detection/detection.h"
#include "process/detached.h"
#include "system/window_focus.h"

namespace velarion::desktop::detection {
namespace {

using system::JoinPath;
using system::SystemView;

bool EndsWithExe(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return tail == ".exe";
}

// The prefix a Windows program lies in: a Live folder validated by hand may be in a prefix
// other than the one detection reads.
std::string PrefixOf(const SystemView& sys, const std::string& exe) {
  for (const char* marker : {"/drive_c/", "/dosdevices/"}) {
    size_t at = exe.find(marker);
    if (at != std::string::npos && at > 0) return exe.substr(0, at);
  }
  return sys.WinePrefix();
}

// Windows executables go through the Wine loader, in the prefix they were found in (the
// one detection reads, which may be the default ~/.wine); anything else runs as it is.
Status Start(const SystemView& sys, const std::string& exe, const std::string& what) {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  if (EndsWithExe(exe)) {
    auto wine = sys.WineLoader();
    if (!wine) return Fail("Failed to launch " + what + ": " + NoWineLoader(sys));
    argv = {*wine, exe};
    env["WINEPREFIX"] = PrefixOf(sys, exe);
  } else {
    argv = {exe};
  }
  auto launched = system::LaunchDetached(argv, false, env);
  if (!launched.ok()) return Fail("Failed to launch " + what + ": " + launched.error());
  return Status::Ok();
}

template <typename Install>
bool Listed(const Result<std::vector<Install>>& found, const std::string& path) {
  return found.ok() &&
         std::any_of(found->begin(), found->end(), [&](const Install& r) { return r.install_path == path; });
}

std::string AsciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

std::string UnknownInstallationPath(const std::string& path) { return "Unknown installation path: " + path; }

std::string NoWineLoader(const SystemView& sys) {
  std::string places = "no wine or wine64 command";
  for (const auto& path : sys.WineLoaderPaths()) places += ", no " + path;
  return "Wine is not installed (" + places + "). Install the " + std::string(system::kWinePackage) +
         " package (sudo apt install " + system::kWinePackage + ") and try again.";
}

Status LaunchReaper(const SystemView& sys, const std::string& install_path) {
  if (!Listed(DetectReaper(sys), install_path)) return Fail(UnknownInstallationPath(install_path));
  std::string exe = JoinPath(install_path, "reaper.exe");
  if (!sys.Exists(exe)) {
    exe = JoinPath(install_path, "reaper");
    if (!sys.IsExecutableFile(exe)) return Fail("Could not find reaper.exe");
  }
  return Start(sys, exe, "REAPER");
}

Status LaunchFlStudio(const SystemView& sys, const std::string& install_path) {
  if (!Listed(DetectFlStudio(sys), install_path)) return Fail(UnknownInstallationPath(install_path));
  for (const char* name : {"FL64.exe", "FL.exe"}) {
    std::string exe = JoinPath(install_path, name);
    if (sys.Exists(exe)) return Start(sys, exe, "FL Studio");
  }
  return Fail("Could not find FL Studio executable (FL64.exe or FL.exe)");
}

Status LaunchAbleton(const SystemView& sys, const std::string& install_path) {
  auto installs = FindAbletonInstalls(sys);
  bool known = std::any_of(installs.begin(), installs.end(),
                           [&](const AbletonInstall& r) { return r.install_path == install_path; }) ||
               ValidateAbletonPath(sys, install_path).valid;
  if (!known) return Fail(UnknownInstallationPath(install_path));
  for (const std::string& folder : {install_path, JoinPath(install_path, "Program")}) {
    for (const auto& name : sys.ListDir(folder).value_or(std::vector<std::string>{})) {
      std::string lower = AsciiLower(name);
      if (lower.rfind("ableton live", 0) == 0 && EndsWithExe(lower)) {
        return Start(sys, JoinPath(folder, name), "Ableton");
      }
    }
  }
  return Fail("Could not find Ableton Live executable");
}

Result<std::string> FocusDawWindow(const SystemView& sys, const std::string& daw) {
  std::string search;
  if (daw == "ableton") {
    search = "Ableton Live";
  } else if (daw == "flstudio" || daw == "fl_studio") {
    search = "FL Studio";
  } else if (daw == "reaper") {
    search = "REAPER";
  } else {
    return Fail("Unknown DAW: " + daw);
  }
  return system::FocusWindowByTitle(sys.Env("DISPLAY"), search);
}

}  // namespace velarion::desktop::detection
