// strudel tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterStrudelTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
