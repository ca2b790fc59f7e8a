// creative tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterCreativeTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
