#pragma once
// Built-in page commands implemented outside the window module: the updater's, and its
// restart after an install. Each body runs on a thread of its own, never on the event loop.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "system/result.h"

namespace velarion::desktop {

namespace appconfig {
struct AppContext;
}

class Shell;

// Delivers a window event to the window whose page made the call.
using EmitEvent = std::function<void(const std::string& event, const Json& payload)>;
using BlockingBuiltin = std::function<Result<Json>(const Json& args, const EmitEvent& emit)>;

// Keys such as "plugin:updater|check"; a key listed here replaces the window module's own
// body of the same key. Keys the permission table does not admit are never reached. `argv`
// is the program's command line as it started, for a restart.
std::vector<std::pair<std::string, BlockingBuiltin>> ExternalBuiltins(Shell& shell,
                                                                      const appconfig::AppContext& context,
                                                                      const std::vector<std::string>& argv);

}  // namespace velarion::desktop
