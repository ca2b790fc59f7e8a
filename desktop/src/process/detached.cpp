#include "process/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>

namespace velarion::desktop::system {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool WriteAllRaw(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes; false at end of stream first.
bool ReadAllRaw(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Where the started program's streams go, and the pipe end a watching shell reports on.
struct ChildFds {
  int out = -1;     // standard output, /dev/null when -1
  int err = -1;     // standard error, /dev/null when -1
  int status = -1;  // becomes descriptor 3 when open
};

struct Started {
  pid_t pid = -1;
  pid_t session = -1;
};

// The double fork both launches share: the first child leads a new session and the second
// runs argv[0]. An exec failure comes back as the operating system's error text.
Result<Started> Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
                      ChildFds fds, const std::vector<int*>& close_on_failure) {
  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (env_overrides.count(std::string(entry.substr(0, entry.find('='))))) continue;
    env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : env_overrides) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int exec_pipe[2] = {-1, -1};  // the exec error number, or end of stream on success
  int pid_pipe[2] = {-1, -1};   // the grandchild's process id
  auto close_all = [&] {
    for (int* fd : {&exec_pipe[0], &exec_pipe[1], &pid_pipe[0], &pid_pipe[1]}) CloseFd(*fd);
    for (int* fd : close_on_failure) CloseFd(*fd);
  };
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0 || ::pipe2(pid_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Fail(OsErrorText(e));
  }

  pid_t first = ::fork();
  if (first < 0) {
    int e = errno;
    close_all();
    return Fail(OsErrorText(e));
  }
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second < 0) {
      int e = errno;
      WriteAllRaw(exec_pipe[1], &e, sizeof e);
      ::_exit(1);
    }
    if (second == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(fds.out >= 0 ? fds.out : null_fd, 1);
        ::dup2(fds.err >= 0 ? fds.err : null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
      }
      // Nothing of ours (sockets, files, the engine's pipes) leaks into the program.
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      if (fds.status == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (fds.status >= 0) {
        ::dup2(fds.status, 3);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(args[0], args.data(), envp.data());
      int e = errno;
      WriteAllRaw(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    WriteAllRaw(pid_pipe[1], &second, sizeof second);
    ::_exit(0);
  }

  CloseFd(exec_pipe[1]);
  CloseFd(pid_pipe[1]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t grandchild = -1;
  bool have_pid = ReadAllRaw(pid_pipe[0], &grandchild, sizeof grandchild);
  CloseFd(pid_pipe[0]);
  int exec_errno = 0;
  bool failed = ReadAllRaw(exec_pipe[0], &exec_errno, sizeof exec_errno);
  CloseFd(exec_pipe[0]);
  if (failed || !have_pid) {
    for (int* fd : close_on_failure) CloseFd(*fd);
    return Fail(OsErrorText(failed ? exec_errno : ECHILD));
  }
  return Started{grandchild, first};
}

// Runs the program as its child and writes its exit status to descriptor 3, which the
// program itself does not get. A signal's end shows as 128 plus its number.
constexpr const char* kWatchScript = "\"$@\" 3>&-; echo $? >&3";

}  // namespace

Result<DetachedProcess> LaunchDetached(const std::vector<std::string>& argv, bool capture_stderr,
                                       const std::map<std::string, std::string>& env_overrides, int stderr_fd) {
  if (argv.empty()) return Fail(OsErrorText(EINVAL));
  int err_pipe[2] = {-1, -1};  // the grandchild's standard error, when captured
  if (capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(OsErrorText(errno));
  ChildFds fds;
  fds.err = capture_stderr ? err_pipe[1] : stderr_fd;
  auto started = Spawn(argv, env_overrides, fds, {&err_pipe[0], &err_pipe[1]});
  CloseFd(err_pipe[1]);
  if (!started.ok()) return Fail(started.error());
  return DetachedProcess{started->pid, err_pipe[0]};
}

Result<WatchedProcess> LaunchWatched(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env_overrides, int output_fd) {
  if (argv.empty()) return Fail(OsErrorText(EINVAL));
  // The shell would only say so in the log: a program that cannot be run is told here.
  if (::access(argv[0].c_str(), X_OK) != 0) return Fail(OsErrorText(errno));
  int status_pipe[2] = {-1, -1};
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return Fail(OsErrorText(errno));
  std::vector<std::string> shell = {"/bin/sh", "-c", kWatchScript, "velarion-launch"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  ChildFds fds{output_fd, output_fd, status_pipe[1]};
  auto started = Spawn(shell, env_overrides, fds, {&status_pipe[0], &status_pipe[1]});
  CloseFd(status_pipe[1]);
  if (!started.ok()) return Fail(started.error());
  return WatchedProcess{started->session, status_pipe[0]};
}

std::optional<int> ReadExitStatus(int exit_fd) {
  std::string text;
  char c = 0;
  while (text.size() < 16) {
    ssize_t r = ::read(exit_fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || c == '\n') break;
    text += c;
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(text);
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return errno == EPERM;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return true;
  char state = line[paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace velarion::desktop::system
