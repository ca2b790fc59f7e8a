#pragma once
// Turns a DAW name into an adapter: the engine's flag and the interface's "switch_daw"
// both come through here.

#include <string>

#include "state/store.h"
#include "ws/server.h"

namespace velarion::app {

// `name` is already lower-cased; empty selects Ableton Live. Port 0 means the DAW's
// default (9877); FL Studio's plug-in link always uses 9885. Builds, does not connect.
// Strudel keeps the tempo last set on it in `store` (none: kept for this run only).
Result<ws::MadeAdapter> CreateAdapter(const std::string& name, const std::string& host, int64_t port,
                                      state::StateAccessor* store);

}  // namespace velarion::app
