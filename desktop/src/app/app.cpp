#include "app/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "app/headless.h"
#include "app/shell.h"
#include "app/window.h"

namespace velarion::desktop {
namespace {

int stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(stop_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// SIGINT and SIGTERM become a readable pipe. A handler, not a blocked mask: libraries loaded
// with the window toolkit start threads before main, and a signal may land on any of them.
int StopSignalFd() {
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return stop_pipe[0];
}

}  // namespace

int Run(int argc, char** argv) {
  bool headless = false;
  WindowOptions window_options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--commands-stdin") == 0) {
      window_options.commands_on_stdin = true;
    }
  }
  // A reader of our output that goes away must not end the shell.
  signal(SIGPIPE, SIG_IGN);

  SystemEnvironment env;
  if (headless) {
    int stop_fd = StopSignalFd();
    Shell shell(env);
    return RunHeadless(shell, stop_fd);
  }
  Shell shell(env);
  return RunWindowed(shell, argc, argv, window_options);
}

}  // namespace velarion::desktop
