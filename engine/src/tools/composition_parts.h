#pragma once
// The composition family is large, so its tools live in several files; the family's
// registration routine calls each part's routine below.

#include <string>

#include "music/generators.h"
#include "tools/registry.h"

namespace velarion::tools {

// The tools that read and edit a clip's notes. `random` drives humanising; tests hand in
// a fixed sequence.
void RegisterClipNoteTools(Registry& r, music::RandomSource& random = music::ProcessRandom());

// The tools that act on whole clips, audio clips and warp markers.
void RegisterClipTools(Registry& r);

// Sends one editing command by name through the command surface. Some DAWs answer a
// command they do not know without an error (Strudel replies {"status": "ok", "message":
// "unhandled command: <name>"}) or report a refusal inside the reply ({"status":
// "error", "message": ...}); both come back as errors here, carrying the reply's message,
// so that no tool reports a change that did not happen.
Result<Json> SendEditCommand(const ContextPtr& ctx, DAWCommander& commander, const std::string& command,
                             const Json& params);

}  // namespace velarion::tools
