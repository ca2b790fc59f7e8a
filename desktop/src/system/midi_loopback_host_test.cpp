/*
 * Starts the real host program as a child with its standard error on a pipe, then checks the text
 * and exit status. It runs only where the sequencer device can't be opened, since a working host
 * wouldn't exit.
 */
#include "system/midi_loopback_host.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace velarion::desktop::system {
namespace {

bool SequencerOpens() { return ::access("/dev/snd/seq", R_OK | W_OK) == 0; }

TEST(MidiLoopbackHost, WithoutASequencerExplainsAndExits1) {
  if (SequencerOpens()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::execl(VELARION_MIDI_LOOPBACK_HOST, VELARION_MIDI_LOOPBACK_HOST, nullptr);
    ::_exit(127);
  }
  ::close(err[1]);
  // Read to end of file before waiting, so the child can't block on a full pipe.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(text, std::string(kNoSequencerText) + "\n");
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace velarion::desktop::system
