#pragma once
// The instruments family's handler that the browser family registers too: both families
// offer `load_drum_kit`, and the instruments family's later registration is the one in
// force.

#include "tools/tool.h"

namespace velarion::tools {

// Loads drum samples onto `track_index`, one sampler per sound: the user's own files when
// `samples` is a non-empty object, else the engine's kit `kit` ("808" by default) with the
// string members of `sounds` (kick, snare and hihat when the list is absent or empty).
Result<ToolResult> HandleLoadDrumKit(const ContextPtr& ctx, Session& session, const Json& args);

}  // namespace velarion::tools
