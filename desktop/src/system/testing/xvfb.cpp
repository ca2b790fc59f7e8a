/*
 * Starts an Xvfb server as a child process and runs X clients against it. The constructor waits
 * until the server reports its display number through a pipe; Spawn and Capture then hand that
 * number to their children as DISPLAY. Callers check ok() first, since a failed start leaves the
 * display empty.
 */
#include "system/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace velarion::desktop::testing {
namespace {

// The pointers lead into the given strings, so those must outlive the result. The closing null is
// what execvp needs to find the end.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Xvfb::Xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", fd_text, "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  auto args = Argv(argv);
  server_ = ::fork();
  if (server_ == 0) {
    ::close(fds[0]);
    ::setpgid(0, 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp("Xvfb", args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Xvfb writes its number and a newline once it is ready: "99\n" gives ":99". The parent has
  // closed its own write end, so a server that dies early ends the loop at once instead of after
  // 20 seconds.
  while (::poll(&p, 1, 20000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  // Clients go before the server, and waiting for them leaves no zombies behind.
  for (pid_t c : clients_) {
    ::kill(c, SIGKILL);
    ::waitpid(c, nullptr, 0);
  }
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
  }
}

// DISPLAY is changed only in the child. A program that can't be started shows up as exit status
// 127.
pid_t Xvfb::Spawn(const std::vector<std::string>& argv) {
  auto args = Argv(argv);
  std::string env = "DISPLAY=" + display_;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::putenv(env.data());
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  clients_.push_back(pid);
  return pid;
}

std::string Xvfb::Capture(const std::vector<std::string>& argv) {
  auto args = Argv(argv);
  std::string env = "DISPLAY=" + display_;
  int fds[2];
  if (::pipe(fds) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::putenv(env.data());
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The pipe is emptied before the child is waited for; otherwise a child with more output than
  // the pipe holds would block forever. Trailing line ends are then dropped, so the text compares
  // directly.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace velarion::desktop::testing
