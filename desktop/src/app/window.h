#pragma once
// The windowed front end: GTK3 with a WebKitGTK web view in the window labelled `main`.
// A close request of `main`, SIGINT or SIGTERM stops the engine and ends the application
// with status 0. The page channel and the asset scheme attach to the web view later.

namespace velarion::desktop {

class Shell;

struct WindowOptions {
  // Also serve the JSON-lines channel on standard input (tests drive the windowed shell
  // this way until the page channel exists); end of input is then ignored.
  bool commands_on_stdin = false;
};

// Returns the exit status; 101 when no display can be opened.
int RunWindowed(Shell& shell, int& argc, char**& argv, const WindowOptions& options);

}  // namespace velarion::desktop
