#pragma once
// The windowed front end: GTK3 with a WebKitGTK web view in each window of the application
// context (`main`, and the hidden `setup-overlay`). Pages come from the program's own
// `velarion://app/` scheme; they reach the shell through the script message handler
// "velarion" and receive window events as "velarion:event" DOM events. A close request of
// `main`, SIGINT or SIGTERM stops the engine and ends the application with status 0.

#include "appconfig/app_context.h"

namespace velarion::desktop {

class Shell;

struct WindowOptions {
  // Also serve the JSON-lines channel on standard input (tests drive the windowed shell
  // this way); end of input is then ignored.
  bool commands_on_stdin = false;
  // Load the interface's development server instead of the embedded pages (--dev).
  bool dev_server = false;
  // Test builds only (--automation): a WebDriver session drives the main window's web view,
  // the microphone is WebKit's mock capture device and the pages' console goes to stdout.
  bool automation = false;
};

// Returns the exit status; 101 when no display can be opened.
int RunWindowed(Shell& shell, const appconfig::AppContext& context, int& argc, char**& argv,
                const WindowOptions& options);

}  // namespace velarion::desktop
