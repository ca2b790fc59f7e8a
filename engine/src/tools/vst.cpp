// vst tools tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterVstTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
