// arrangement tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterArrangementTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
