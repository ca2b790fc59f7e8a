#include "app/app.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <cstring>
#include <iostream>

#include "app/headless.h"
#include "app/shell.h"
#include "app/window.h"

namespace velarion::desktop {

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
    // Blocked before any thread starts, so only the channel's loop sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    int sfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    Shell shell(env);
    return RunHeadless(shell, sfd);
  }
  Shell shell(env);
  return RunWindowed(shell, argc, argv, window_options);
}

}  // namespace velarion::desktop
