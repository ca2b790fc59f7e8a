// education tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterEducationTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
