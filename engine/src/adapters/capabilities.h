#pragma once
// The capability presets of the DAWs with an outside link. Each call returns a fresh
// record with its own category map.

#include "adapters/daw_adapter.h"

namespace velarion::adapters {

DAWCapabilities AbletonCapabilities();
// `plugin_up`: whether the bridge plug-in's link is connected (it alone writes notes).
DAWCapabilities FLStudioCapabilities(bool plugin_up);
DAWCapabilities ReaperCapabilities();

}  // namespace velarion::adapters
