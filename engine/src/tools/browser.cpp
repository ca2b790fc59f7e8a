// Browser tools: search and load from the DAW's browser.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterBrowserTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
