#pragma once
// Starting a detected DAW and bringing a running DAW's window forward. Windows builds of
// the DAWs start through the view's Wine loader (SystemView::WineLoader) with WINEPREFIX
// set to the prefix detection read; a native REAPER starts directly. Every start is
// detached: the DAW outlives the application.

#include <string>

#include "system/clock.h"
#include "system/result.h"
#include "system/system_view.h"

namespace velarion::desktop::detection {

// Each takes an `install_path` that detection, run inside the call, reports (for Ableton
// Live also one that `ValidateAbletonPath` marks valid); any other path gives
// "Unknown installation path: <path>" and nothing starts; so does a 32-bit Windows program
// that Debian's Wine, installed without wine32, cannot run. A start is watched until it is
// decided (see Start in launch.cpp), for at most kLaunchVerdictWait of `clock`.
Status LaunchReaper(const system::SystemView& sys, const std::string& install_path,
                    Clock& clock = SteadyClock::Instance());
Status LaunchAbleton(const system::SystemView& sys, const std::string& install_path,
                     Clock& clock = SteadyClock::Instance());
Status LaunchFlStudio(const system::SystemView& sys, const std::string& install_path,
                      Clock& clock = SteadyClock::Instance());

// How long a Windows DAW's start is watched for Wine's verdict: as long as the wizard waits
// for the DAW after a launch.
inline constexpr auto kLaunchVerdictWait = std::chrono::seconds(30);

// `daw` is "ableton", "flstudio", "fl_studio" or "reaper"; anything else is the error
// "Unknown DAW: <daw>". Success is a text starting "focused: " or "not_found: ".
Result<std::string> FocusDawWindow(const system::SystemView& sys, const std::string& daw);

std::string UnknownInstallationPath(const std::string& path);
// Why a Windows DAW cannot start when no Wine loader exists: names the places looked at
// and the package to install.
std::string NoWineLoader(const system::SystemView& sys);

}  // namespace velarion::desktop::detection
