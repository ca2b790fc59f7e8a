// composition tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterCompositionTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
