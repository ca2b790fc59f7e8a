#include "detection/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "detection/detection.h"
#include "process/detached.h"
#include "process/process_table.h"
#include "system/window_focus.h"

namespace velarion::desktop::detection {
namespace {

using system::JoinPath;
using system::SystemView;

std::string AsciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return s;
}

bool EndsWithExe(const std::string& path) {
  return path.size() >= 4 && AsciiLower(path.substr(path.size() - 4)) == ".exe";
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

// How long a start is watched. Wine needs seconds to start its server (and to set up a new
// prefix) before it runs or refuses a program, so a Windows program is watched until Wine's
// verdict (kLaunchVerdictWait at most); a native program answers for itself at once, and
// only an end within the first moment is read as failure.
constexpr auto kNativeWatch = std::chrono::seconds(2);
constexpr auto kLaunchPoll = std::chrono::milliseconds(100);
constexpr size_t kLaunchMessageLimit = 2000;
constexpr size_t kLaunchLogReadLimit = 64 * 1024;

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

// The log a started DAW writes its standard output and error into (Wine's messages with
// them), made afresh for each start; -1 when it cannot be made.
int OpenLaunchLog(const SystemView& sys, std::string& path) {
  std::string dir = JoinPath(sys.Home(), ".velarion/logs");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  path = JoinPath(dir, "daw-launch.log");
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Wine's debug channel lines ("0024:err:module:...", "fixme:ole:...") and its notes on
// setting up a prefix, which come before a refusal but do not explain it.
bool IsWineNoise(std::string_view line) {
  size_t at = 0;
  while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at]))) ++at;
  std::string_view rest = at > 0 && at < line.size() && line[at] == ':' ? line.substr(at + 1) : line;
  for (std::string_view channel : {"err:", "fixme:", "warn:", "trace:"}) {
    if (rest.substr(0, channel.size()) == channel) return true;
  }
  for (std::string_view note : {"wine: created the configuration directory", "wine: configuration in"}) {
    if (line.substr(0, note.size()) == note) return true;
  }
  return false;
}

// What the program (and Wine) wrote, on one line: Wine's debug lines are left out unless
// nothing else was said.
std::string ReadLaunchLog(int fd) {
  std::string text(kLaunchLogReadLimit, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<std::string> said, noise;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    (IsWineNoise(line) ? noise : said).push_back(line);
  }
  std::string joined;
  for (const auto& line : said.empty() ? noise : said) joined += (joined.empty() ? "" : " ") + line;
  if (joined.size() > kLaunchMessageLimit) joined.resize(kLaunchMessageLimit);
  return joined;
}

std::string LowerBaseName(const std::string& path) { return AsciiLower(path.substr(path.find_last_of('/') + 1)); }

// How a watched start came out: the program running, or the program (Wine's loader, or the
// native program) ended with a status, or neither within the watch.
struct Verdict {
  bool ended = false;
  std::optional<int> status;  // when ended; none when it could not be read
};

// Watches a start until it is decided. Once Wine runs a Windows program, it gives the
// process the program's own command line (its path, Unix or Windows), so the program's
// process is the one in the start's session named as its file is (case aside, as Windows
// names go); Wine's loader, and start.exe through which it refuses a program, are named
// otherwise.
Verdict Watch(const system::WatchedProcess& started, const std::string& program, bool through_wine, Clock& clock) {
  Clock::TimePoint deadline = clock.Now();
  deadline += through_wine ? Clock::Duration(kLaunchVerdictWait) : Clock::Duration(kNativeWatch);
  while (true) {
    pollfd pfd{started.exit_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) > 0) return Verdict{true, system::ReadExitStatus(started.exit_fd)};
    if (through_wine) {
      for (const auto& name : SessionProcessNames(started.session)) {
        if (AsciiLower(name) == program) return Verdict{};
      }
    }
    if (clock.Now() >= deadline) return Verdict{};
    clock.SleepFor(kLaunchPoll);
  }
}

// Windows executables go through the Wine loader, in the prefix they were found in (the
// one detection reads, which may be the default ~/.wine); anything else runs as it is. A
// start that ends before the program runs failed, told with what it wrote, unless it ended
// with status 0: a single-instance DAW handing the start over to its running copy.
Status Start(const SystemView& sys, const std::string& exe, const std::string& what, Clock& clock) {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  bool through_wine = EndsWithExe(exe);
  if (through_wine) {
    auto wine = sys.WineLoader();
    if (!wine) return Fail("Failed to launch " + what + ": " + NoWineLoader(sys));
    argv = {*wine, exe};
    env["WINEPREFIX"] = PrefixOf(sys, exe);
  } else {
    argv = {exe};
  }
  std::string log_path;
  int log = OpenLaunchLog(sys, log_path);
  auto launched = system::LaunchWatched(argv, env, log);
  if (!launched.ok()) {
    if (log >= 0) ::close(log);
    return Fail("Failed to launch " + what + ": " + launched.error());
  }
  Verdict verdict = Watch(*launched, LowerBaseName(exe), through_wine, clock);
  ::close(launched->exit_fd);
  std::string said = verdict.ended && log >= 0 ? ReadLaunchLog(log) : "";
  if (log >= 0) ::close(log);
  if (!verdict.ended || verdict.status == 0) return Status::Ok();
  std::string text = "Failed to launch " + what + ": " + (said.empty() ? "it ended as soon as it started" : said);
  if (through_wine && IsWindows32Bit(exe)) {
    if (!text.empty() && text.back() == '.') text.pop_back();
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

}  // namespace

std::string UnknownInstallationPath(const std::string& path) { return "Unknown installation path: " + path; }

std::string NoWineLoader(const SystemView& sys) {
  std::string places = "no wine or wine64 command";
  for (const auto& path : sys.WineLoaderPaths()) places += ", no " + path;
  return "Wine is not installed (" + places + "). Install the " + std::string(system::kWinePackage) +
         " package (sudo apt install " + system::kWinePackage + ") and try again.";
}

Status LaunchReaper(const SystemView& sys, const std::string& install_path, Clock& clock) {
  if (!Listed(DetectReaper(sys), install_path)) return Fail(UnknownInstallationPath(install_path));
  std::string exe = JoinPath(install_path, "reaper.exe");
  if (!sys.Exists(exe)) {
    exe = JoinPath(install_path, "reaper");
    if (!sys.IsExecutableFile(exe)) return Fail("Could not find reaper.exe");
  }
  return Start(sys, exe, "REAPER", clock);
}

Status LaunchFlStudio(const SystemView& sys, const std::string& install_path, Clock& clock) {
  if (!Listed(DetectFlStudio(sys), install_path)) return Fail(UnknownInstallationPath(install_path));
  for (const char* name : {"FL64.exe", "FL.exe"}) {
    std::string exe = JoinPath(install_path, name);
    if (sys.Exists(exe)) return Start(sys, exe, "FL Studio", clock);
  }
  return Fail("Could not find FL Studio executable (FL64.exe or FL.exe)");
}

Status LaunchAbleton(const SystemView& sys, const std::string& install_path, Clock& clock) {
  auto installs = FindAbletonInstalls(sys);
  bool known = std::any_of(installs.begin(), installs.end(),
                           [&](const AbletonInstall& r) { return r.install_path == install_path; }) ||
               ValidateAbletonPath(sys, install_path).valid;
  if (!known) return Fail(UnknownInstallationPath(install_path));
  for (const std::string& folder : {install_path, JoinPath(install_path, "Program")}) {
    for (const auto& name : sys.ListDir(folder).value_or(std::vector<std::string>{})) {
      std::string lower = AsciiLower(name);
      if (lower.rfind("ableton live", 0) == 0 && EndsWithExe(lower)) {
        return Start(sys, JoinPath(folder, name), "Ableton", clock);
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
