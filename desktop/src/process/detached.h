#pragma once
// Starting programs that outlive the application: a DAW, or the MIDI loopback host. The
// child is started through a double fork in a session of its own, with standard input on
// /dev/null (and its output there too unless a log is given), so it is neither our child nor
// in our process group, and ending the application (or its terminal) does not end it.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "system/result.h"

namespace velarion::desktop::system {

struct DetachedProcess {
  pid_t pid = -1;
  // Read end of the child's standard error when it was asked for, else -1. The caller
  // owns it.
  int stderr_fd = -1;
};

// Starts argv[0] (a path; no PATH search) with the given arguments. A failure to execute
// comes back through a close-on-exec pipe as the operating system's error text. The child
// gets our environment with `env_overrides` set over it. Without `capture_stderr`, its
// standard error goes to `stderr_fd` when that is open (a log file), else to /dev/null.
Result<DetachedProcess> LaunchDetached(const std::vector<std::string>& argv, bool capture_stderr = false,
                                       const std::map<std::string, std::string>& env_overrides = {},
                                       int stderr_fd = -1);

// A program started under a watching shell: the shell stays the program's parent, so that
// the program's exit status, which only a parent can read, reaches us.
struct WatchedProcess {
  // The session the program and everything it starts run in.
  pid_t session = -1;
  // Becomes readable when the program ends (see ReadExitStatus). The caller owns it.
  int exit_fd = -1;
};

// Starts argv[0] detached, as LaunchDetached does, under /bin/sh; its standard output and
// error both go to `output_fd` when that is open (a log), else to /dev/null. A program that
// cannot be executed fails here with the operating system's error text.
Result<WatchedProcess> LaunchWatched(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env_overrides, int output_fd);

// The exit status on `exit_fd` once it is readable (128 plus the number for a signal);
// nullopt when the watching shell itself was ended.
std::optional<int> ReadExitStatus(int exit_fd);

// True while the process exists and has not ended (a zombie counts as ended).
bool ProcessRunning(pid_t pid);

}  // namespace velarion::desktop::system
