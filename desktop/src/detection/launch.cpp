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

// The channel part of one of Wine's debug lines ("err:module:import_dll ..." from
// "0024:err:module:import_dll ..."), or empty text for any other line.
std::string_view DebugChannel(std::string_view line) {
  size_t at = 0;
  while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at]))) ++at;
  std::string_view rest = at > 0 && at < line.size() && line[at] == ':' ? line.substr(at + 1) : line;
  for (std::string_view channel : {"err:", "fixme:", "warn:", "trace:"}) {
    if (rest.substr(0, channel.size()) == channel) return rest;
  }
  return {};
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A program of Wine's own (rundll32, wineboot, ...), named as Wine names it in a line: a
// Windows path in its system folders. Setting up a prefix runs them, and one failing there
// is not why the user's program did not start.
bool NamesWineHelper(std::string_view line) {
  std::string lower = AsciiLower(std::string(line));
  std::string plain;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '\\' && i + 1 < lower.size() && lower[i + 1] == '\\') continue;
    plain += lower[i];
  }
  return (Contains(plain, "\\windows\\system32\\") || Contains(plain, "\\windows\\syswow64\\")) &&
         Contains(plain, ".exe");
}

// The file a quoted Windows or Unix path in one of Wine's lines names (`reaper.exe` from
// `L"C:\\Program Files\\REAPER\\reaper.exe"`), lower-cased; empty text when no quoted
// path follows `after`.
std::string QuotedModuleAfter(std::string_view line, std::string_view after) {
  size_t at = line.find(after);
  if (at == std::string_view::npos) return {};
  size_t open = line.find('"', at + after.size());
  if (open == std::string_view::npos) return {};
  size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  std::string_view path = line.substr(open + 1, close - open - 1);
  size_t slash = path.find_last_of("\\/");
  return AsciiLower(std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)));
}

// What a start's log holds, read as a whole: Wine's reason when it gave one, and whether
// Wine's loader failed for the program itself (its imports, or its wow64 loader), as
// opposed to a module the program loads later (a plug-in's DLL) or one of Wine's helpers.
struct LaunchLog {
  std::string message;  // on one line; empty when nothing was written
  bool wow64_failed = false;
  bool imports_failed = false;
  bool ProgramFailed() const { return wow64_failed || imports_failed; }
};

// Lines of the launch log sorted by what they tell the user:
// - Wine's reason: its module loader's errors ("err:module:", naming what could not be
//   loaded) and its own "wine: ..." lines, unless they are about one of its helpers;
// - what the program (or start.exe, through which Wine refuses a program) said;
// - noise: other debug channels, Wine's notes on setting up a prefix, a helper's failure,
//   shown only when nothing else was said.
// Debian's `wine` wrapper advises installing wine32 before every start while wine32 is
// missing, whatever the program; that advice is left out (a 32-bit program gets it from us).
// `program` is the started file's lower-cased name.
LaunchLog ReadLaunchLog(int fd, const std::string& program) {
  std::string text(kLaunchLogReadLimit, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  LaunchLog out;
  std::vector<std::string> reasons, said, noise;
  // Whose wow64 loader the lines that follow are about: unknown until Wine names it.
  std::optional<std::string> in_wow64;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    if (StartsWith(line, "it looks like wine32 is missing") || StartsWith(line, "multiarch needs to be enabled") ||
        StartsWith(line, "execute \"dpkg --add-architecture") || StartsWith(line, "apt-get install wine32")) {
      continue;
    }
    std::string_view channel = DebugChannel(line);
    // "starting <program> in experimental wow64 mode" comes before the wow64 loader's errors
    // and names whose they are.
    if (Contains(line, "in experimental wow64 mode")) {
      in_wow64 = NamesWineHelper(line) ? std::string() : QuotedModuleAfter(line, "starting");
      noise.push_back(line);
      continue;
    }
    if (!channel.empty() && Contains(AsciiLower(line), "wow64") && Contains(AsciiLower(line), "fail") &&
        (!in_wow64 || *in_wow64 == program)) {
      out.wow64_failed = true;
    }
    // Wine names the module whose imports failed; a chain of them ends at the program when
    // the program itself cannot load.
    if (StartsWith(channel, "err:module:") &&
        ((Contains(line, "not found") && QuotedModuleAfter(line, "(which is needed by") == program) ||
         (Contains(line, "failed") && QuotedModuleAfter(line, "Importing dlls for") == program))) {
      out.imports_failed = true;
    }
    if (StartsWith(line, "wine: created the configuration directory") || StartsWith(line, "wine: configuration in") ||
        NamesWineHelper(line)) {
      noise.push_back(line);
    } else if (StartsWith(channel, "err:module:") || StartsWith(line, "wine: ")) {
      reasons.push_back(line);
    } else if (!channel.empty()) {
      noise.push_back(line);
    } else {
      said.push_back(line);
    }
  }
  std::vector<std::string> shown = reasons;
  shown.insert(shown.end(), said.begin(), said.end());
  for (const auto& line : shown.empty() ? noise : shown) {
    out.message += (out.message.empty() ? "" : " ") + line;
  }
  if (out.message.size() > kLaunchMessageLimit) out.message.resize(kLaunchMessageLimit);
  return out;
}

std::string LowerBaseName(const std::string& path) { return AsciiLower(path.substr(path.find_last_of('/') + 1)); }

// How a watched start came out: the program running, or the program (Wine's loader, or the
// native program) ended with a status, or neither within the watch.
struct Verdict {
  bool ended = false;
  std::optional<int> status;  // when ended; none when it could not be read
};

// How long a Windows program's process must stay before it counts as running. Wine names the
// process after the program before its loader has resolved the program's imports (or, for a
// 32-bit program without 32-bit support, loaded anything); a program that fails there ends
// within a few hundred milliseconds, also on a loaded machine.
constexpr auto kProgramSettle = std::chrono::seconds(1);

// Watches a start until it is decided. Once Wine runs a Windows program, it gives the
// process the program's own command line (its path, Unix or Windows), so the program's
// process is the one in the start's session named as its file is (case aside, as Windows
// names go); Wine's loader, and start.exe through which it refuses a program, are named
// otherwise. A log showing Wine's loader failing for the program itself decides at once.
Verdict Watch(const system::WatchedProcess& started, const std::string& program, bool through_wine, int log,
              Clock& clock) {
  Clock::TimePoint deadline = clock.Now();
  deadline += through_wine ? Clock::Duration(kLaunchVerdictWait) : Clock::Duration(kNativeWatch);
  std::optional<Clock::TimePoint> seen;
  while (true) {
    pollfd pfd{started.exit_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) > 0) return Verdict{true, system::ReadExitStatus(started.exit_fd)};
    if (through_wine) {
      bool running = false;
      for (const auto& name : SessionProcessNames(started.session)) {
        if (AsciiLower(name) == program) running = true;
      }
      // Read after the process table: a process gone because its imports failed has said so.
      if (log >= 0 && ReadLaunchLog(log, program).ProgramFailed()) return Verdict{true, std::nullopt};
      if (!running) {
        seen.reset();
      } else if (!seen) {
        seen = clock.Now();
      } else if (clock.Now() - *seen >= kProgramSettle) {
        return Verdict{};
      }
    }
    if (clock.Now() >= deadline) return Verdict{};
    clock.SleepFor(kLaunchPoll);
  }
}

std::string Wine32Advice() {
  return "Add Debian's wine32 package: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install "
         "wine32";
}

// Windows executables go through the Wine loader, in the prefix they were found in (the
// one detection reads, which may be the default ~/.wine); anything else runs as it is. A
// 32-bit program that Debian's Wine cannot run is refused before anything starts: that Wine
// would hand it on and end as if all were well. A start whose log shows Wine's loader failing
// for the program failed; so did one that ended before the program ran, unless it ended with
// status 0 (a single-instance DAW handing the start over to its running copy). Either is told
// with Wine's reason.
Status Start(const SystemView& sys, const std::string& exe, const std::string& what, Clock& clock) {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  bool through_wine = EndsWithExe(exe);
  bool bits32 = through_wine && IsWindows32Bit(exe);
  bool debian = false;
  if (through_wine) {
    auto wine = sys.WineLoader();
    if (!wine) return Fail("Failed to launch " + what + ": " + NoWineLoader(sys));
    debian = sys.IsDebianWine(*wine);
    if (bits32 && debian && !sys.HasDebianWine32()) {
      return Fail("Failed to launch " + what + ": nothing was started. " + what +
                  " is a 32-bit Windows program, and the Wine installed (Debian's " + system::kWinePackage +
                  " without its wine32 package) runs only 64-bit programs. " + Wine32Advice());
    }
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
  std::string program = LowerBaseName(exe);
  Verdict verdict = Watch(*launched, program, through_wine, log, clock);
  ::close(launched->exit_fd);
  LaunchLog said = log >= 0 && (verdict.ended || through_wine) ? ReadLaunchLog(log, program) : LaunchLog{};
  if (log >= 0) ::close(log);
  if (!said.ProgramFailed() && (!verdict.ended || verdict.status == 0)) return Status::Ok();
  std::string text =
      "Failed to launch " + what + ": " + (said.message.empty() ? "it ended as soon as it started" : said.message);
  // The advice is for what is missing: Debian's wine32, or the 32-bit side of a Wine not known
  // as Debian's, whose wow64 loader failing shows it; with wine32 there, the reason is another.
  if (bits32 && (!sys.HasDebianWine32() || (!debian && said.wow64_failed))) {
    if (text.back() == '.') text.pop_back();
    text += ". " + what + " is a 32-bit Windows program; a Wine without 32-bit support (Debian's " +
            std::string(system::kWinePackage) + " alone) cannot run it. " + Wine32Advice();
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
