#include "detection/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "detection/testing_fixture.h"
#include "system/testing/pe_fixture.h"

namespace velarion::desktop::detection {
namespace {

using testing::Machine;

// A stand-in for wine (or a native program): writes "<pid> <sid> <args...>" to `report`
// and its name and WINEPREFIX to `report-env`, then stays a while so a test can see it run
// on. Given a program, it becomes that program as Wine does: its command line the program's
// Windows path, upper-cased (Windows names are case-blind) so that the health check of a
// test running beside this one, which matches DAW names exactly, never takes it for a DAW.
void FakeProgram(Machine& m, const std::string& path) {
  desktop::testing::WriteFile(path,
                              "#!/bin/bash\n"
                              "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
                              "echo \"$0 $WINEPREFIX\" > \"" +
                                  m.tmp.path() +
                                  "/report-env\"\n"
                                  "echo \"$$ $sid $*\" > \"" +
                                  m.tmp.path() +
                                  "/report.tmp\"\n"
                                  "mv \"" +
                                  m.tmp.path() + "/report.tmp\" \"" + m.tmp.path() +
                                  "/report\"\n"
                                  "name=${1##*/}\n"
                                  "[ $# -gt 0 ] && exec -a \"C:\\\\Program Files\\\\${name^^}\" sleep 30\n"
                                  "exec sleep 30\n",
                              0755);
}

struct Report {
  pid_t pid = 0;
  pid_t sid = 0;
  std::string args;
};

Report WaitForReport(Machine& m) {
  for (int i = 0; i < 500; ++i) {
    std::string text = desktop::testing::ReadFileText(m.tmp / "report");
    if (!text.empty()) {
      Report r;
      std::istringstream in(text);
      in >> r.pid >> r.sid;
      std::getline(in >> std::ws, r.args);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(LaunchReaper, OnlyTheDetectedFolderStartsThroughWine) {
  Machine m;
  m.SystemReg({{"Software\\REAPER", {{"", "C:\\Program Files\\REAPER (x64)"}}}});
  m.Touch(m.C("Program Files/REAPER (x64)/reaper.exe"));
  m.Touch(m.tmp / "elsewhere/reaper.exe");
  FakeProgram(m, m.tmp / "bin/wine");
  auto sys = m.View();

  Status unknown = LaunchReaper(sys, m.tmp / "elsewhere");
  EXPECT_EQ(unknown.error(), "Unknown installation path: " + m.tmp / "elsewhere");
  EXPECT_TRUE(desktop::testing::ReadFileText(m.tmp / "report").empty());

  Status st = LaunchReaper(sys, m.C("Program Files/REAPER (x64)"));
  ASSERT_TRUE(st.ok()) << st.error();
  Report r = WaitForReport(m);
  EXPECT_EQ(r.args, m.C("Program Files/REAPER (x64)/reaper.exe"));
  EXPECT_NE(r.sid, ::getsid(0));  // its own session: it outlives us
  EXPECT_NE(::getpgid(r.pid), ::getpgid(0));
  ::kill(r.pid, SIGKILL);
}

TEST(LaunchReaper, WithoutWineTheMessageNamesThePackage) {
  Machine m;
  m.SystemReg({{"Software\\REAPER", {{"", "C:\\R"}}}});
  m.Touch(m.C("R/reaper.exe"));
  m.Touch(m.Loader());  // there, but not executable: no loader
  EXPECT_EQ(LaunchReaper(m.View(), m.C("R")).error(),
            "Failed to launch REAPER: Wine is not installed (no wine or wine64 command, no " + m.Loader() +
                "). Install the wine64 package (sudo apt install wine64) and try again.");
  EXPECT_TRUE(desktop::testing::ReadFileText(m.tmp / "report").empty());
}

// Debian's wine64 package puts no loader on PATH; `wine` and `wine64` on PATH come first
// when they exist. The DAW starts in the prefix detection read.
TEST(LaunchFlStudio, FindsTheWineLoaderOnPathElseOutsideIt) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // relative to the fixture tree
    std::string used;
  } cases[] = {
      {"only Debian's loader", {"lib/wine/wine64"}, "lib/wine/wine64"},
      {"wine64 on PATH", {"lib/wine/wine64", "bin/wine64"}, "bin/wine64"},
      {"wine before wine64", {"bin/wine64", "bin/wine"}, "bin/wine"},
  };
  for (const auto& c : cases) {
    Machine m;
    std::string fl = m.env["ProgramFiles"] + "/Image-Line/FL Studio 2025";
    m.Touch(fl + "/FL64.exe");
    for (const auto& p : c.present) FakeProgram(m, m.tmp / p);
    Status st = LaunchFlStudio(m.View(), fl);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error();
    Report r = WaitForReport(m);
    EXPECT_EQ(r.args, fl + "/FL64.exe") << c.name;
    EXPECT_EQ(desktop::testing::ReadFileText(m.tmp / "report-env"), m.tmp / c.used + " " + m.prefix + "\n") << c.name;
    ::kill(r.pid, SIGKILL);
  }
}

// A clock whose sleeps pass at once, counting the time they stood for.
class JumpingClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  void SleepUntil(TimePoint deadline) override { now_ = std::max(now_, deadline); }

 private:
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
};

// Stands still until a file exists, then runs as the steady clock does. A fake Wine makes
// the file once it has staged what a case shows, so no settle runs out before that however
// slowly the machine runs the fake.
class GatedClock final : public Clock {
 public:
  explicit GatedClock(std::string gate) : gate_(std::move(gate)) {}
  TimePoint Now() const override { return now_; }
  void SleepUntil(TimePoint deadline) override {
    if (deadline <= now_) return;
    std::this_thread::sleep_for(deadline - now_);
    if (::access(gate_.c_str(), F_OK) == 0) now_ = deadline;
  }

 private:
  std::string gate_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
};

// A Windows start is watched until Wine's verdict: the program's process staying is a launch,
// and so is a loader ending with status 0 (the DAW handed the start to its running copy);
// Wine's loader failing for the program itself (its imports, after Wine has named the process
// after it, or its wow64 loader) fails the launch, and so does a loader ending otherwise,
// even seconds later as Wine does with no server running yet. The answer is Wine's reason,
// from either stream: what its module loader could not load, what the program or start.exe
// said, never a helper's failure while the prefix is set up, nor the advice Debian's wrapper
// gives before every start. A DLL missing for another module (a plug-in) leaves a running
// program started. A failing 32-bit program gets the package that lets Debian's Wine run it
// unless that package is there, and one that Debian's Wine cannot run at all is refused
// before anything starts.
TEST(LaunchReaper, AWindowsStartIsDecidedByWinesVerdict) {
  // As Wine writes it, on two lines; the message puts them on one.
  const std::string said =
      "Application could not be started, or no application associated with the specified file.\n"
      "ShellExecuteEx failed: File not found.\n";
  const std::string missing_dll = "0024:err:module:import_dll Library MSVCRT.dll not found\n";
  const std::string noise =
      "wine: created the configuration directory '/home/u/.wine'\n"
      "0024:err:winediag:nodrv_CreateWindow Application tried to create a window, but no driver could be loaded.\n"
      "fixme:ole:CoInitializeSecurity stub\n";
  const std::string debug = noise + missing_dll;
  const std::string refused =
      "Application could not be started, or no application associated with the specified file. "
      "ShellExecuteEx failed: File not found";
  // Debian's wine64 8.0 on a 32-bit program: the process is named after it, its wow64 loader
  // fails, and the loader ends with status 0 having said nothing on standard output.
  const std::string wow64 =
      R"(0130:err:environ:init_peb starting L"C:\\Program Files (x86)\\REAPER\\reaper.exe" in experimental wow64 mode)"
      "\n"
      R"(0130:err:module:load_wow64_ntdll failed to load L"\\??\\C:\\windows\\syswow64\\ntdll.dll" error c0000135)"
      "\n";
  // A prefix made (or updated) by this start: wineboot's 32-bit rundll32 fails beside the
  // program's real reason.
  const std::string fresh_prefix =
      "wine: created the configuration directory '/home/u/.wine'\n"
      R"(wine: failed to open L"C:\\windows\\syswow64\\rundll32.exe": c0000135)"
      "\n"
      R"(wine: configuration in L"/home/u/.wine" has been updated.)"
      "\n";
  const std::string vcruntime =
      R"(0130:err:module:import_dll Library VCRUNTIME140.dll (which is needed by L"C:\\Program Files (x86)\\REAPER\\reaper.exe") not found)"
      "\n"
      R"(0130:err:module:LdrInitializeThunk Importing dlls for L"C:\\Program Files (x86)\\REAPER\\reaper.exe" failed, status c0000135)"
      "\n";
  const std::string vcruntime_reason =
      "Failed to launch REAPER: " + vcruntime.substr(0, vcruntime.size() - 1).replace(vcruntime.find('\n'), 1, " ");
  // A plug-in the running program loads later, whose own import is missing.
  const std::string plugin_dll =
      R"(0130:err:module:import_dll Library velplugin_dep.dll (which is needed by L"C:\\Program Files\\Common Files\\VST3\\Synth.dll") not found)"
      "\n";
  const std::string wrapper_advice =
      "it looks like wine32 is missing, you should install it.\n"
      "multiarch needs to be enabled first.  as root, please\n"
      "execute \"dpkg --add-architecture i386 && apt-get update &&\n"
      "apt-get install wine32:i386\"\n";
  const std::string advice =
      "Add Debian's wine32 package: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine32";
  const std::string wine32 =
      ". REAPER is a 32-bit Windows program; a Wine without 32-bit support (Debian's wine64 alone) cannot run it. " +
      advice;
  const std::string not_started =
      "Failed to launch REAPER: nothing was started. REAPER is a 32-bit Windows program, and the Wine installed "
      "(Debian's wine64 without its wine32 package) runs only 64-bit programs. " +
      advice;
  enum Wine {
    kOther,         // `wine` on PATH, not Debian's
    kDebian,        // Debian's wine64 alone, outside PATH
    kDebianWith32,  // the same with Debian's wine32 package
    kWrapper,       // Debian's `wine` wrapper on PATH, wine32 missing
  };
  enum Program {
    kNone,     // no process is named after the program
    kBeside,   // a process named after the program appears beside the loader
    kBecomes,  // the loader becomes the program, as Wine does, and then writes `later`
  };
  struct Case {
    const char* name;
    Wine wine;
    std::string out, err;  // what the loader writes on each stream
    Program program;
    std::string later;  // what the program's process writes on standard error
    int wait_s;         // before the loader (or the program it became) ends
    int status;
    bool bits32;
    std::string error;  // empty: launched
  } cases[] = {
      {"refused after seconds, on standard output", kOther, said, debug, kNone, "", 5, 1, true,
       "Failed to launch REAPER: 0024:err:module:import_dll Library MSVCRT.dll not found " + refused + wine32},
      {"refused at once, on standard error", kOther, "", debug + said, kNone, "", 0, 1, false,
       "Failed to launch REAPER: 0024:err:module:import_dll Library MSVCRT.dll not found " + refused + "."},
      {"only debug lines", kOther, "", noise, kNone, "", 0, 1, false,
       "Failed to launch REAPER: wine: created the configuration directory '/home/u/.wine' "
       "0024:err:winediag:nodrv_CreateWindow Application tried to create a window, but no driver could be loaded. "
       "fixme:ole:CoInitializeSecurity stub"},
      {"nothing said", kOther, "", "", kNone, "", 0, 1, false,
       "Failed to launch REAPER: it ended as soon as it started"},
      {"handed over to a running copy, 32-bit Wine present", kDebianWith32, "", "", kNone, "", 0, 0, true, ""},
      {"the program runs, the loader ends later", kOther, "", debug, kBeside, "", 10, 1, false, ""},
      {"the wow64 loader failed, the loader ends 0", kOther, "", fresh_prefix + wow64, kNone, "", 0, 0, true,
       "Failed to launch REAPER: " +
           std::string(R"(0130:err:module:load_wow64_ntdll failed to load L"\\??\\C:\\windows\\syswow64\\ntdll.dll")"
                       " error c0000135") +
           wine32},
      {"the wow64 loader failed with wine32 present: no advice to add it", kDebianWith32, "", wow64, kNone, "", 0, 0,
       true,
       "Failed to launch REAPER: " +
           std::string(R"(0130:err:module:load_wow64_ntdll failed to load L"\\??\\C:\\windows\\syswow64\\ntdll.dll")"
                       " error c0000135")},
      {"32-bit under Debian's wine64 alone", kDebian, "", wow64, kNone, "", 0, 0, true, not_started},
      {"32-bit under Debian's wrapper without wine32", kWrapper, "", wow64, kNone, "", 0, 0, true, not_started},
      {"a new prefix: the reason, not rundll32", kDebian, "", fresh_prefix + vcruntime, kNone, "", 0, 53, false,
       vcruntime_reason},
      {"64-bit under the wrapper: Wine's reason, not the wrapper's advice", kWrapper, "", vcruntime, kNone, "", 0, 53,
       false, vcruntime_reason},
      {"64-bit: the program's process appears, then its imports fail", kDebian, "", "", kBecomes, vcruntime, 0, 53,
       false, vcruntime_reason},
      {"the same in a prefix Wine updates at this start", kDebian, "", fresh_prefix, kBecomes, vcruntime, 0, 53, false,
       vcruntime_reason},
      {"32-bit with wine32 present: its imports fail, no advice to add it", kDebianWith32, "", "", kBecomes, vcruntime,
       0, 53, true, vcruntime_reason},
      {"the program runs while a plug-in's DLL is missing", kDebian, "", "", kBecomes, plugin_dll, 30, 0, false, ""},
  };
  for (const auto& c : cases) {
    Machine m;
    m.SystemReg({{"Software\\REAPER", {{"", "C:\\Program Files (x86)\\REAPER"}}}});
    std::vector<uint8_t> image = desktop::testing::PeWithProductVersion(7, 22);
    if (c.bits32) {
      size_t pe = image[0x3c] | image[0x3d] << 8;
      image[pe + 4] = 0x4c;
      image[pe + 5] = 0x01;
    }
    desktop::testing::WriteFile(m.C("Program Files (x86)/REAPER/reaper.exe"), std::string(image.begin(), image.end()));
    desktop::testing::WriteFile(m.tmp / "out", c.out);
    desktop::testing::WriteFile(m.tmp / "err", c.err);
    desktop::testing::WriteFile(m.tmp / "later", c.later);
    const std::string name = "'C:\\Program Files (x86)\\REAPER\\REAPER.EXE'";
    const std::string gate = m.tmp / "gate";
    const std::string end = "sleep " + std::to_string(c.wait_s) + " & wait; exit " + std::to_string(c.status);
    std::string loader = "#!/bin/bash\necho ran > '" + m.tmp / "ran" + "'\ncat '" + m.tmp / "out" + "'\ncat '" +
                         m.tmp / "err" + "' >&2\n";
    if (c.program == kBecomes) {
      // Named after the program a moment before its imports are resolved, as Wine's process is.
      loader += "exec -a " + name + " /bin/bash -c \"echo \\$\\$ > '" + m.tmp / "program" + "'; sleep 0.3; cat '" +
                m.tmp / "later" + "' >&2; touch '" + gate + "'; " + end + "\"\n";
    } else {
      if (c.program == kBeside) loader += "(exec -a " + name + " sleep 30) &\necho $! > '" + m.tmp / "program" + "'\n";
      loader += "touch '" + gate + "'\n" + end + "\n";
    }
    std::string log = c.out + c.err + c.later;
    if (c.wine == kOther) {
      desktop::testing::WriteFile(m.tmp / "bin/wine", loader, 0755);
    } else {
      desktop::testing::WriteFile(m.Loader(), loader, 0755);
    }
    if (c.wine == kDebianWith32) m.AddWine32();
    if (c.wine == kWrapper) {
      // As Debian's `wine` command does while wine32 is missing.
      std::string say;
      std::istringstream lines(wrapper_advice);
      for (std::string line; std::getline(lines, line);) say += "echo '" + line + "' >&2\n";
      desktop::testing::WriteFile(m.tmp / "bin/wine", "#!/bin/sh\n" + say + "exec '" + m.Loader() + "' \"$@\"\n", 0755);
      log = wrapper_advice + log;
    }
    GatedClock clock(gate);
    Status st = LaunchReaper(m.View(), m.C("Program Files (x86)/REAPER"), clock);
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error) << c.name;
    bool refused_first = c.error.rfind(not_started, 0) == 0;
    // Nothing ran when the start was refused; otherwise the whole of it stays where the user
    // can read it.
    EXPECT_EQ(desktop::testing::ReadFileText(m.tmp / "ran").empty(), refused_first) << c.name;
    EXPECT_EQ(desktop::testing::ReadFileText(m.env["HOME"] + "/.velarion/logs/daw-launch.log"),
              refused_first ? "" : log)
        << c.name;
    if (c.program != kNone && st.ok())
      ::kill(-::getpgid(std::stoi(desktop::testing::ReadFileText(m.tmp / "program"))), SIGKILL);
  }
}

// Wine that neither runs the program nor ends within the wizard's wait (a prefix being set
// up for the first time) is left to it: the launch answers as started once that wait is over.
TEST(LaunchReaper, AStartWineHasNotDecidedWithinTheWaitCountsAsStarted) {
  Machine m;
  m.SystemReg({{"Software\\REAPER", {{"", "C:\\R"}}}});
  m.Touch(m.C("R/reaper.exe"));
  // Reports itself as FakeProgram does, then never becomes the program.
  desktop::testing::WriteFile(m.tmp / "bin/wine",
                              "#!/bin/sh\necho \"$$ 0 $*\" > '" + m.tmp / "report.tmp" + "'\nmv '" +
                                  m.tmp / "report.tmp" + "' '" + m.tmp / "report" + "'\nexec sleep 60\n",
                              0755);
  JumpingClock clock;
  auto began = clock.Now();
  Status st = LaunchReaper(m.View(), m.C("R"), clock);
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_GE(clock.Now() - began, kLaunchVerdictWait);
  EXPECT_LT(clock.Now() - began, kLaunchVerdictWait + std::chrono::seconds(1));
  ::kill(WaitForReport(m).pid, SIGKILL);
}

TEST(LaunchReaper, NativeBuildStartsDirectly) {
  Machine m;
  FakeProgram(m, m.env["HOME"] + "/opt/REAPER/reaper");
  Status st = LaunchReaper(m.View(), m.env["HOME"] + "/opt/REAPER");
  ASSERT_TRUE(st.ok()) << st.error();
  Report r = WaitForReport(m);
  EXPECT_EQ(r.args, "");
  ::kill(r.pid, SIGKILL);
}

TEST(LaunchFlStudio, PrefersFl64AndRefusesUnknownFolders) {
  Machine m;
  m.Touch(m.env["ProgramFiles"] + "/Image-Line/FL Studio 2025/FL64.exe");
  m.Touch(m.env["ProgramFiles"] + "/Image-Line/FL Studio 2025/FL.exe");
  FakeProgram(m, m.tmp / "bin/wine");
  auto sys = m.View();
  EXPECT_EQ(LaunchFlStudio(sys, m.tmp / "x").error(), "Unknown installation path: " + m.tmp / "x");
  Status st = LaunchFlStudio(sys, m.env["ProgramFiles"] + "/Image-Line/FL Studio 2025");
  ASSERT_TRUE(st.ok()) << st.error();
  Report r = WaitForReport(m);
  EXPECT_EQ(r.args, m.env["ProgramFiles"] + "/Image-Line/FL Studio 2025/FL64.exe");
  ::kill(r.pid, SIGKILL);
}

TEST(LaunchAbleton, FindsTheExecutableInProgramAndAcceptsValidatedFolders) {
  Machine m;
  // Not in the registry or the standard folders: known only because it validates.
  std::string live = m.tmp / "Live 11 Lite";
  desktop::testing::MakeDirs(live + "/Resources/MIDI Remote Scripts");
  m.Touch(live + "/Program/ABLETON LIVE 11 LITE.EXE");
  FakeProgram(m, m.tmp / "bin/wine");
  Status st = LaunchAbleton(m.View(), live);
  ASSERT_TRUE(st.ok()) << st.error();
  Report r = WaitForReport(m);
  EXPECT_EQ(r.args, live + "/Program/ABLETON LIVE 11 LITE.EXE");
  ::kill(r.pid, SIGKILL);
}

// A Live folder validated by hand in a prefix of its own starts in that prefix.
TEST(LaunchAbleton, AValidatedFolderStartsInThePrefixThatHoldsIt) {
  Machine m;
  std::string other = m.tmp / "other-prefix";
  std::string live = other + "/drive_c/Ableton/Live 12 Suite";
  desktop::testing::MakeDirs(live + "/Resources/MIDI Remote Scripts");
  m.Touch(live + "/Program/Ableton Live 12 Suite.exe");
  FakeProgram(m, m.Loader());
  Status st = LaunchAbleton(m.View(), live);
  ASSERT_TRUE(st.ok()) << st.error();
  Report r = WaitForReport(m);
  EXPECT_EQ(desktop::testing::ReadFileText(m.tmp / "report-env"), m.Loader() + " " + other + "\n");
  ::kill(r.pid, SIGKILL);
}

TEST(LaunchAbleton, DetectedFolderWithoutExecutable) {
  Machine m;
  desktop::testing::MakeDirs(m.env["ProgramData"] + "/Ableton/Live 12 Suite");
  EXPECT_EQ(LaunchAbleton(m.View(), m.env["ProgramData"] + "/Ableton/Live 12 Suite").error(),
            "Could not find Ableton Live executable");
  EXPECT_EQ(LaunchAbleton(m.View(), m.tmp / "none").error(), "Unknown installation path: " + m.tmp / "none");
}

TEST(FocusDawWindow, NamesAreExact) {
  Machine m;
  auto sys = m.View();  // no DISPLAY
  struct Case {
    const char* daw;
    const char* want;
    bool ok;
  } cases[] = {
      {"Reaper", "Unknown DAW: Reaper", false},
      {"FLStudio", "Unknown DAW: FLStudio", false},
      {"", "Unknown DAW: ", false},
      {"reaper", "not_found: GetTopWindow failed", true},
      {"fl_studio", "not_found: GetTopWindow failed", true},
      {"ableton", "not_found: GetTopWindow failed", true},
  };
  for (const auto& c : cases) {
    auto r = FocusDawWindow(sys, c.daw);
    ASSERT_EQ(r.ok(), c.ok) << c.daw;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.want) << c.daw;
  }
}

}  // namespace
}  // namespace velarion::desktop::detection
