#pragma once
// Whether this machine can give the web views a hardware GL. Without one, Mesa's software
// rasteriser stands in, and WebKit's GL compositing on it takes twice the memory and now
// and then crashes the web process inside the rasteriser.

#include <string>

#include "system/environment.h"

namespace velarion::desktop::system {

// True when GL here can only be software: LIBGL_ALWAYS_SOFTWARE is set (to anything but
// "" or "0"), or `dri_dir` holds no render node (renderD*), which every GPU driver Mesa
// or WebKit renders through provides.
bool SoftwareGlOnly(const Environment& env, const std::string& dri_dir = "/dev/dri");

}  // namespace velarion::desktop::system
