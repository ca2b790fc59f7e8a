#pragma once
// Reads the process table under /proc: names as DAW detection sees them, a process's start
// time and executable (to tell a recorded engine from a process that reused its pid), and
// the owner of a listening port.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velarion::desktop {

// The last path element of argv[0], splitting on '/' and '\' (Wine keeps the Windows path
// there); the short `comm` name when the command line is empty.
std::string ProcessNameFromCmdline(const std::string& cmdline, const std::string& comm);

// Names of every live process, one snapshot.
std::vector<std::string> ProcessNames();
std::optional<std::string> ProcessName(pid_t pid);
// Names of the live processes in one session, as ProcessName gives them.
std::vector<std::string> SessionProcessNames(pid_t session);

// Start time in clock ticks since boot (field 22 of /proc/<pid>/stat); nullopt when the
// process is gone or a zombie.
std::optional<unsigned long long> ProcessStartTime(pid_t pid);
// The process's executable, nullopt when it can't be read.
std::optional<std::string> ProcessExe(pid_t pid);
// The value of `name` in the environment the process started with; nullopt when it has no
// such variable or its environment can't be read (another user's process).
std::optional<std::string> ProcessEnvironmentValue(pid_t pid, const std::string& name);
// The process group id, nullopt when gone.
std::optional<pid_t> ProcessGroup(pid_t pid);

// The process that listens on TCP `port` of the loopback or any address, when it can be seen.
std::optional<pid_t> ListenerOf(int port);

}  // namespace velarion::desktop
