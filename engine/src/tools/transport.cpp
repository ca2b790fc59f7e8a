// transport tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterTransportTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
