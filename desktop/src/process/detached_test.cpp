/*
 * Runs the launchers against real child processes and checks what those children see and leave
 * behind. Most tests write a small shell script into a temporary folder, start it, and read its
 * report, its captured error output or its log. Whatever a child does later is awaited by polling
 * or by reading to the end of a pipe, so the tests hold on slow machines.
 */
#include "process/detached.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "system/testing/temp_dir.h"

namespace velarion::desktop::system {
namespace {

using testing::TempDir;

// Waits for a file the child writes; tests wait on the condition, not a fixed time.
std::string WaitForFile(const std::string& path) {
  // 500 polls of 10 ms give the child about five seconds; after that the empty result makes the
  // caller's expectations fail instead of hanging the test.
  for (int i = 0; i < 500; ++i) {
    std::string text = testing::ReadFileText(path);
    // The closing newline shows that the line was written whole.
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(LaunchDetached, ChildRunsInItsOwnSessionOutsideOurProcessGroup) {
  TempDir tmp;
  std::string report = tmp / "report";
  // Fields 4 to 6 of /proc/PID/stat are the parent, the process group and the session. The rename
  // makes the report appear complete, and `exec sleep` keeps the same pid alive for the
  // ProcessRunning check below.
  testing::WriteFile(tmp / "child.sh",
                     "#!/bin/sh\n"
                     "read -r _ _ _ ppid pgid sid _ < /proc/$$/stat\n"
                     "echo \"$$ $pgid $sid $1\" > " +
                         report +
                         ".tmp\n"
                         "mv " +
                         report + ".tmp " + report +
                         "\n"
                         "exec sleep 30\n",
                     0755);
  auto launched = LaunchDetached({tmp / "child.sh", "arg one"});
  ASSERT_TRUE(launched.ok()) << launched.error();
  std::istringstream fields(WaitForFile(report));
  pid_t pid = 0, pgid = 0, sid = 0;
  std::string arg;
  fields >> pid >> pgid >> sid;
  // Skipping the blank first and reading the rest of the line keeps the space in "arg one", which
  // shows that it arrived as a single argument.
  std::getline(fields >> std::ws, arg);
  EXPECT_EQ(pid, launched->pid);
  EXPECT_EQ(arg, "arg one");
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(pgid, ::getpgid(0));
  EXPECT_EQ(launched->stderr_fd, -1);
  EXPECT_TRUE(ProcessRunning(launched->pid));
  ::kill(launched->pid, SIGKILL);
}

TEST(LaunchDetached, ExecFailuresComeBackAsOsErrorText) {
  TempDir tmp;
  testing::WriteFile(tmp / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {tmp / "missing", "No such file or directory (os error 2)"},
      {tmp / "not-executable", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto launched = LaunchDetached({c.path});
    ASSERT_FALSE(launched.ok()) << c.path;
    EXPECT_EQ(launched.error(), c.want);
  }
}

TEST(LaunchDetached, CapturedStandardErrorReachesTheCaller) {
  auto launched = LaunchDetached({"/bin/sh", "-c", "echo oops >&2; exit 3"}, true);
  ASSERT_TRUE(launched.ok()) << launched.error();
  ASSERT_GE(launched->stderr_fd, 0);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(launched->stderr_fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(launched->stderr_fd);
  EXPECT_EQ(text, "oops\n");
  // The pipe can reach its end a moment before the process counts as ended, so the end is polled
  // for.
  for (int i = 0; i < 500 && ProcessRunning(launched->pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ProcessRunning(launched->pid));
}

// A watched start reports how the program ended, which only its parent can read: its exit
// status, a signal as 128 plus its number. Both its streams reach the log, the status pipe
// does not reach the program, and it runs in a session of its own.
TEST(LaunchWatched, ReportsTheExitStatusAndLogsBothStreams) {
  // The last script exits 9 if descriptor 3 is open in it and 8 if it shares the test's session;
  // only passing both checks gives 4.
  struct Case {
    std::string script;
    int status;
    std::string log;
  } cases[] = {
      {"echo out; echo err >&2; exit 0", 0, "out\nerr\n"},
      {"exit 3", 3, ""},
      {"kill -TERM $$", 128 + SIGTERM, "Terminated\n"},  // as the watching shell tells it
      {"[ -e /proc/$$/fd/3 ] && exit 9; [ \"$(ps -o sid= -p $$)\" -ne $PPID_SID ] || exit 8; exit 4", 4, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    testing::WriteFile(tmp / "program", "#!/bin/sh\n" + c.script + "\n", 0755);
    int log = ::open((tmp / "log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    auto started = LaunchWatched({tmp / "program"}, {{"PPID_SID", std::to_string(::getsid(0))}}, log);
    ::close(log);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_NE(started->session, ::getsid(0)) << c.script;
    EXPECT_EQ(ReadExitStatus(started->exit_fd), c.status) << c.script;
    ::close(started->exit_fd);
    // The log is compared after the status has arrived, when the program has finished writing.
    EXPECT_EQ(testing::ReadFileText(tmp / "log"), c.log) << c.script;
  }
  TempDir tmp;
  testing::WriteFile(tmp / "not-executable", "#!/bin/sh\n", 0644);
  EXPECT_EQ(LaunchWatched({tmp / "not-executable"}, {}, -1).error(), "Permission denied (os error 13)");
}

TEST(ProcessRunning, FalseForNoProcess) {
  // To kill(), zero and negative numbers name process groups, so neither may count as a running
  // process.
  EXPECT_FALSE(ProcessRunning(0));
  EXPECT_FALSE(ProcessRunning(-5));
  EXPECT_TRUE(ProcessRunning(::getpid()));
}

}  // namespace
}  // namespace velarion::desktop::system
