#include "health/probe.h"

#include <gtest/gtest.h>

#include "platform/proc.h"

namespace velarion::desktop {
namespace {

TEST(Probe, ProcessNamesComeFromArgvZeroOrComm) {
  struct Case {
    std::string cmdline;
    std::string comm;
    std::string name;
  };
  std::vector<Case> cases = {
      {std::string("/usr/bin/reaper\0-new", 20), "reaper\n", "reaper"},
      {std::string("C:\\Program Files\\Image-Line\\FL Studio 21\\FL64.exe\0", 49), "FL64.exe\n", "FL64.exe"},
      {std::string("Z:/opt/Ableton/Ableton Live 12 Suite.exe\0", 42), "Ableton Live 12\n", "Ableton Live 12 Suite.exe"},
      {"", "kworker/0:1\n", "kworker/0:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessNameFromCmdline(c.cmdline, c.comm), c.name);
}

TEST(Probe, DawNamesMatchExactlyAndCaseSensitively) {
  struct Case {
    std::string name;
    bool ableton, fl, reaper;
  };
  std::vector<Case> cases = {
      {"Ableton Live 12 Suite.exe", true, false, false},
      {"ableton live 12 suite.exe", false, false, false},
      {"Live", true, false, false},
      {"Live.exe", false, false, false},
      {"FL64.exe", false, true, false},
      {"fl64.exe", false, false, false},
      {"FL.exe", false, true, false},
      {"OsxFL", false, true, false},
      {"REAPER", false, false, true},
      {"reaper.exe", false, false, true},
      {"reaper", false, false, true},
      {"REAPER.EXE", false, false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names{"bash", c.name};
    EXPECT_EQ(IsAbletonRunning(names), c.ableton) << c.name;
    EXPECT_EQ(IsFlStudioRunning(names), c.fl) << c.name;
    EXPECT_EQ(IsReaperRunning(names), c.reaper) << c.name;
  }
}

}  // namespace
}  // namespace velarion::desktop
