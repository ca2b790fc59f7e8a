// mixing tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterMixingTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
