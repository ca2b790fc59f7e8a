#pragma once

namespace velarion::desktop {

// The application's one entry routine: `--headless` serves the JSON-lines channel with no
// window; otherwise the window opens (exit 101 without a display).
int Run(int argc, char** argv);

}  // namespace velarion::desktop
