#pragma once
// Built-in page commands implemented outside the window module (the updater's, and its
// restart after an install). Each body runs on a thread of its own, never on the event
// loop; `emit` delivers a window event to every window.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "platform/result.h"

namespace velarion::desktop {

class Shell;

using BlockingBuiltin = std::function<Result<Json>(const Json& args)>;
using EmitEvent = std::function<void(const std::string& event, const Json& payload)>;

// Keys such as "plugin:updater|check"; a key listed here replaces the window module's own
// body of the same key. Keys the permission table does not admit are never reached.
std::vector<std::pair<std::string, BlockingBuiltin>> ExternalBuiltins(Shell& shell, EmitEvent emit);

}  // namespace velarion::desktop
