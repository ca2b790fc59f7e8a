#pragma once
// The asset table the application serves: the web interface's build output, or in test
// builds configured so, the small fixture interface the window tests drive.

#include "assets/asset_table.h"

namespace velarion::desktop {

assets::AssetTable AppAssets();

}  // namespace velarion::desktop
