#include "detection/launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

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

// How long a start is watched: Wine's loader refuses a program it cannot run within a
// moment of starting (a 32-bit program under a 64-bit-only Wine, a broken prefix).
constexpr auto kLaunchWatch = std::chrono::seconds(2);
constexpr auto kLaunchPoll = std::chrono::milliseconds(50);
constexpr size_t kLaunchMessageLimit = 2000;

// True for a 32-bit x86 Windows image (PE machine i386).
bool IsWindows32Bit(const std::string& exe) {
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[4096];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
  size_t pe = head[0x3c] | head[0x3d] << 8 | head[0x3e] << 16 | static_cast<size_t>(head[0x3f]) << 24;
  if (pe + 6 > static_cast<size_t>(n) || std::memcmp(head + pe, "PE\0\0", 4) != 0) return false;
  return (head[pe + 4] | head[pe + 5] << 8) == 0x14c;
}

// The log a started DAW writes its standard error into (Wine's notes with it), made afresh
// for each start; -1 when it cannot be made.
int OpenLaunchLog(const SystemView& sys, std::string& path) {
  std::string dir = JoinPath(sys.Home(), ".velarion/logs");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  path = JoinPath(dir, "daw-launch.log");
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

std::string ReadLaunchLog(int fd) {
  std::string text(kLaunchMessageLimit, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Windows executables go through the Wine loader, in the prefix they were found in (the
// one detection reads, which may be the default ~/.wine); anything else runs as it is. A
// program that ends within the watch is a failed start, told with what it wrote.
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
  std::string log_path;
  int log = OpenLaunchLog(sys, log_path);
  auto launched = system::LaunchDetached(argv, false, env, log);
  if (!launched.ok()) {
    if (log >= 0) ::close(log);
    return Fail("Failed to launch " + what + ": " + launched.error());
  }
  bool ended = false;
  for (auto waited = std::chrono::milliseconds(0); waited < kLaunchWatch; waited += kLaunchPoll) {
    if (!system::ProcessRunning(launched->pid)) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(kLaunchPoll);
  }
  std::string said = ended && log >= 0 ? ReadLaunchLog(log) : "";
  if (log >= 0) ::close(log);
  if (!ended) return Status::Ok();
  std::string text = "Failed to launch " + what + ": " + (said.empty() ? "it ended as soon as it started" : said);
  if (EndsWithExe(exe) && IsWindows32Bit(exe)) {
    text += ". " + what + " is a 32-bit Windows program; a Wine without 32-bit support (Debian's " +
            std::string(system::kWinePackage) +
            " alone) cannot run it. Add Debian's wine32 package: sudo dpkg --add-architecture i386 && "
            "sudo apt update && sudo apt install wine32";
  }
  return Fail(text);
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
