#include "detection/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "detection/testing_fixture.h"

namespace velarion::desktop::detection {
namespace {

using testing::Machine;

// A stand-in for wine (or a native program): writes "<pid> <sid> <args...>" to `report`,
// then stays a while so a test can see it run on.
void FakeProgram(Machine& m, const std::string& path) {
  desktop::testing::WriteFile(path,
                              "#!/bin/sh\n"
                              "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
                              "echo \"$$ $sid $*\" > \"" +
                                  m.tmp.path() +
                                  "/report.tmp\"\n"
                                  "mv \"" +
                                  m.tmp.path() + "/report.tmp\" \"" + m.tmp.path() +
                                  "/report\"\n"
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

TEST(LaunchReaper, WithoutWineTheStartFails) {
  Machine m;
  m.SystemReg({{"Software\\REAPER", {{"", "C:\\R"}}}});
  m.Touch(m.C("R/reaper.exe"));
  EXPECT_EQ(LaunchReaper(m.View(), m.C("R")).error(),
            "Failed to launch REAPER: No such file or directory (os error 2)");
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
