// advanced tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterAdvancedTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
