// note protection tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterNoteProtectionTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
